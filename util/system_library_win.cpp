#include "util/system_library_win.h"

#include <string>
#include <vector>

namespace util {

namespace {

using SetDefaultDllDirectoriesFunction = BOOL(WINAPI*)(DWORD);

// The DLL by its full path in the system folder; empty when the folder
// cannot be named.
std::wstring inSystemFolder(const wchar_t* name) {
  UINT length = GetSystemDirectoryW(nullptr, 0);
  if (length == 0)
    return std::wstring();
  std::vector<wchar_t> folder(length);
  UINT written = GetSystemDirectoryW(folder.data(), length);
  if (written == 0 || written >= length)
    return std::wstring();
  std::wstring path(folder.data(), written);
  if (path.back() != L'\\')
    path += L'\\';
  return path + name;
}

}  // namespace

bool restrictDllSearchToSystemFolder() {
  // kernel32 is in every process, so looking it up loads nothing.
  HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
  auto setDefaultDllDirectories =
      kernel32 == nullptr
          ? nullptr
          : reinterpret_cast<SetDefaultDllDirectoriesFunction>(
                reinterpret_cast<void (*)()>(GetProcAddress(kernel32, "SetDefaultDllDirectories")));
  const bool restricted =
      setDefaultDllDirectories != nullptr && setDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  SetDllDirectoryW(L"");
  return restricted;
}

SystemLibrary::SystemLibrary(const wchar_t* name)
    : module_(LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)) {
  // A system that does not know the flag says the parameter is wrong.
  if (!module_.valid() && GetLastError() == ERROR_INVALID_PARAMETER) {
    const std::wstring path = inSystemFolder(name);
    if (!path.empty())
      module_.reset(LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH));
  }
}

FARPROC SystemLibrary::find(const char* name) const {
  return module_.valid() ? GetProcAddress(module_.get(), name) : nullptr;
}

}  // namespace util
