// The user this process runs as, for owner checks. Windows only: included
// by *_win.cpp sources alone.
#ifndef KESTREL_UTIL_CURRENT_USER_WIN_H_
#define KESTREL_UTIL_CURRENT_USER_WIN_H_

#include <vector>

#include "util/win_support.h"

namespace util {

// A copy of the SID of this process's token user; false when the token
// cannot be read.
bool currentUserSid(std::vector<unsigned char>& sid);

// Whether sid is this process's token user; false when the token cannot be
// read.
bool isCurrentUser(PSID sid);

}  // namespace util

#endif  // KESTREL_UTIL_CURRENT_USER_WIN_H_
