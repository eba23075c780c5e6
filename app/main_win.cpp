// Windows entry: a GUI-subsystem program whose wide argument vector comes
// through wmain.
#include "app/entry.h"

int wmain(int argc, wchar_t** argv) {
  return helperMain(argc, argv);
}
