/*
 * Windows expectations: exit codes keep their sign, running images stay undeletable, and folders
 * are left unchanged.
 */
#include "app/app_test_platform.h"

namespace app_test {

const wchar_t kExitMinusOneRetCode[] = L"-1";
const bool kRunningImageCanBeDeleted = false;
const bool kFolderOwnersChecked = false;

bool giveFolderToAnotherUser(const std::wstring&) {
  return false;
}

bool openToEveryone(const std::wstring&) {
  return true;
}

}  // namespace app_test
