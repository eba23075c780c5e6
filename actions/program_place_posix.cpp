/*
 * Checks the held program's place by turning the held descriptor back into a path, walking that
 * path under an owner rule of root plus the client's parsed user id, and confirming the walk ends
 * at the file that is held. Each failure becomes one text, converted to the wide problem.
 */
#include "actions/program_place.h"

#include <cerrno>
#include <sys/stat.h>

#include <string>

#include "actions/executable_lock.h"
#include "actions/executable_lock_posix.h"
#include "util/safe_path_posix.h"
#include "util/text.h"

namespace {

// The decimal user id; false for any other text.
bool parseUserId(const std::wstring& text, uid_t& uid) {
  // Ten digits are enough for any 32-bit id and cannot overflow the 64-bit accumulator.
  if (text.empty() || text.size() > 10)
    return false;
  unsigned long long value = 0;
  for (wchar_t c : text) {
    if (c < L'0' || c > L'9')
      return false;
    value = value * 10 + static_cast<unsigned>(c - L'0');
  }
  // (uid_t)-1 is refused together with anything larger.
  if (value >= static_cast<uid_t>(-1))
    return false;
  uid = static_cast<uid_t>(value);
  return true;
}

}  // namespace

bool checkProgramPlace(const ExecutableLock& lock,
                       const std::wstring& clientUser,
                       std::wstring& problem) {
  if (!lock.held()) {
    problem = L"the program is not held";
    return false;
  }
  const int file = actions_internal::heldFileOrigin(lock.file());
  util::SafePathRule rule;
  rule.owners = {0};
  uid_t client = 0;
  // Text that is not an id, or root's id 0, leaves root as the only owner.
  if (parseUserId(clientUser, client) && client != 0)
    rule.owners.push_back(client);

  std::string path;
  util::SafePath place;
  std::string text;
  struct stat held;
  struct stat found;
  if (fstat(file, &held) != 0 || !util::pathOfOpenFile(file, path))
    text = "the file has no path any more";
  else if (!util::walkSafePath(path, rule, place))
    text = place.problem;
  else if (fstat(place.file.get(), &found) != 0 || found.st_dev != held.st_dev ||
           found.st_ino != held.st_ino)
    text = path + " is now another file";
  if (text.empty())
    return true;
  util::fromUtf8(text, problem);
  return false;
}
