/*
 * Reads the SID of this process's token user into a byte vector and compares other SIDs against
 * it.
 */
#include "util/current_user_win.h"

#include "util/scoped_handle_win.h"

namespace util {

bool currentUserSid(std::vector<unsigned char>& sid) {
  ScopedKernelHandle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.receive()))
    return false;
  // TOKEN_USER followed by the SID it points to; SECURITY_MAX_SID_SIZE is 68.
  alignas(TOKEN_USER) unsigned char buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  DWORD size = 0;
  // The buffer fits TOKEN_USER plus the largest SID, so one call is enough.
  if (!GetTokenInformation(token.get(), TokenUser, buffer, sizeof(buffer), &size))
    return false;
  PSID user = reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid;
  // User.Sid points into buffer, so its bytes are copied out before buffer leaves scope.
  sid.assign(static_cast<unsigned char*>(user),
             static_cast<unsigned char*>(user) + GetLengthSid(user));
  return true;
}

bool isCurrentUser(PSID sid) {
  std::vector<unsigned char> user;
  return currentUserSid(user) && EqualSid(user.data(), sid) != FALSE;
}

}  // namespace util
