// A console program that imports version.dll, which is no known DLL: the
// import-table check must refuse it.
#include "util/win_support.h"

int wmain() {
  DWORD handle = 0;
  return GetFileVersionInfoSizeW(L"kernel32.dll", &handle) == 0 ? 1 : 0;
}
