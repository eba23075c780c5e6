// Windows entry: a GUI-subsystem program whose wide argument vector comes
// through wmain.
#include "app/entry.h"
#include "util/system_library_win.h"

int wmain(int argc, wchar_t** argv) {
  // First of all, before anything can load a DLL: the helper runs elevated
  // from a folder its user may be able to write, so no DLL may come from
  // that folder or the current one (see util/system_library_win.h).
  util::restrictDllSearchToSystemFolder();
  return helperMain(argc, argv);
}
