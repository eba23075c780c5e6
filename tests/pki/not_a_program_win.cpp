// Windows only: built as a DLL and signed as not-a-program.exe
// (make_launch_files.sh). A DLL is a PE image the loader will map but never
// start as a process: CreateProcessW refuses it with ERROR_BAD_EXE_FORMAT, so
// a trusted file that cannot start needs no patched program. It has no code
// to run.
#include "util/win_support.h"

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) {
  return TRUE;
}
