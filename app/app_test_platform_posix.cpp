#include "app/app_test_platform.h"

namespace app_test {

const wchar_t kExitMinusOneRetCode[] = L"255";
const bool kRunningImageCanBeDeleted = true;

}  // namespace app_test
