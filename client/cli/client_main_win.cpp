// kestrel-client on Windows: a console program with a wide argument vector.
// What it prints is UTF-8.
#include <iostream>
#include <string>
#include <vector>

#include "client/cli/client_cli.h"
#include "util/system_library_win.h"
#include "util/win_support.h"

int wmain(int argc, wchar_t** argv) {
  // First of all: an installer may run the client elevated from a folder
  // its user can write, so no DLL may come from there (see
  // util/system_library_win.h).
  util::restrictDllSearchToSystemFolder();
  SetConsoleOutputCP(CP_UTF8);
  std::vector<std::wstring> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return kestrel_client::runClientCli(args, std::cout, std::cerr);
}
