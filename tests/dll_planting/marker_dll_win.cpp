// A DLL that stands in for one planted beside a program: loaded into a
// process, it appends a line to a file named after itself plus ".loaded"
// beside itself, and does nothing else. The line says when it was loaded,
// "start" (with the program's own imports, before any of its code ran) or
// "later" (by a LoadLibrary call), and into which program. The DLL-search
// test copies it under the names of system DLLs next to the helper and the
// client; a marker file then shows which of them a program loaded from its
// own folder.
#include <string>

#include "util/scoped_handle_win.h"
#include "util/win_support.h"

namespace {

std::wstring moduleFileName(HMODULE module) {
  wchar_t path[MAX_PATH];
  DWORD length = GetModuleFileNameW(module, path, MAX_PATH);
  return length == 0 || length >= MAX_PATH ? std::wstring() : std::wstring(path, length);
}

}  // namespace

// The reserved argument is not null when the DLL is loaded with the
// process's imports, and null when it is loaded by LoadLibrary.
BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  if (reason != DLL_PROCESS_ATTACH)
    return TRUE;
  const std::wstring self = moduleFileName(instance);
  if (self.empty())
    return TRUE;
  util::ScopedFileHandle file(CreateFileW((self + L".loaded").c_str(), FILE_APPEND_DATA,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                          FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.valid()) {
    std::wstring line = (reserved != nullptr ? L"start " : L"later ") + moduleFileName(nullptr);
    std::string text(line.begin(), line.end());  // paths of the tests are ASCII
    text += "\n";
    DWORD written = 0;
    WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  }
  // Loading goes on either way: the program then runs into whatever the
  // planted DLL would have done.
  return TRUE;
}
