/*
 * Linux expectations: exit status reduced to one byte, running images deletable, folder owners
 * changeable.
 */
#include "app/app_test_platform.h"

#include <sys/stat.h>
#include <unistd.h>

#include "util/text.h"

namespace app_test {

const wchar_t kExitMinusOneRetCode[] = L"255";
const bool kRunningImageCanBeDeleted = true;
const bool kFolderOwnersChecked = true;

bool giveFolderToAnotherUser(const std::wstring& folder) {
  // Owner and group both become 65534; this needs privilege.
  constexpr uid_t kNobody = 65534;
  return ::chown(util::toUtf8(folder).c_str(), kNobody, kNobody) == 0;
}

bool openToEveryone(const std::wstring& folder) {
  // 01777 lets everyone write and adds the sticky bit.
  return ::chmod(util::toUtf8(folder).c_str(), 01777) == 0;
}

}  // namespace app_test
