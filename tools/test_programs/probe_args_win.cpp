/*
 * Windows versions of the probe helpers: text comes from the wide APIs and goes to UTF-8 through
 * util::toUtf8, and paths go the other way through util::fromUtf8 before _wfopen. Each call asks
 * the system afresh, and the descriptor list is always empty.
 */
#include "tools/test_programs/probe_args.h"

#include <cwchar>
#include <memory>

#include "util/scoped_handle_win.h"
#include "util/text.h"
#include "util/win_support.h"

namespace probe {

// The narrow argv holds the arguments in the ANSI code page, which cannot
// carry every character; the wide command line can.
std::vector<std::string> utf8Arguments(int, char**) {
  std::vector<std::string> args;
  int count = 0;
  // argc and argv are not used; count receives the number of entries the wide parser split the
  // command line into, the program name first.
  util::ScopedLocalMemory<LPWSTR*> list(CommandLineToArgvW(GetCommandLineW(), &count));
  if (!list.valid())
    return args;
  for (int i = 0; i < count; ++i) {
    std::string arg;
    util::toUtf8(list.get()[i], arg);
    args.push_back(arg);
  }
  return args;
}

util::ScopedStdioFile openForWriting(const std::string& utf8Path) {
  std::wstring path;
  if (!util::fromUtf8(utf8Path, path))
    return util::ScopedStdioFile();
  return util::ScopedStdioFile(_wfopen(path.c_str(), L"wb"));
}

std::string utf8Environment(const char* name) {
  std::wstring wideName;
  std::string value;
  if (!util::fromUtf8(name, wideName))
    return value;
  // A call with no buffer returns the length needed including the terminator, or 0 when the
  // variable is unset; for "abc" it returns 4, and the second call writes 3 characters and returns
  // 3.
  DWORD size = GetEnvironmentVariableW(wideName.c_str(), nullptr, 0);
  if (size == 0)
    return value;
  std::wstring wide(size, L'\0');
  DWORD length = GetEnvironmentVariableW(wideName.c_str(), &wide[0], size);
  // A result of at least size means the value grew between the two calls; it is then reported as
  // unset.
  if (length == 0 || length >= size)
    return value;
  wide.resize(length);
  util::toUtf8(wide, value);
  return value;
}

unsigned long processId() {
  return GetCurrentProcessId();
}

std::vector<std::string> inheritedDescriptors() {
  return {};
}

}  // namespace probe

namespace probe {

std::vector<std::string> environmentEntries() {
  std::vector<std::string> entries;
  std::unique_ptr<wchar_t, decltype(&FreeEnvironmentStringsW)> block(GetEnvironmentStringsW(),
                                                                     &FreeEnvironmentStringsW);
  if (!block)
    return entries;
  // The block is a run of NUL-terminated entries closed by an empty one; each step moves past an
  // entry and its terminator.
  for (const wchar_t* entry = block.get(); *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    std::string narrow;
    util::toUtf8(entry, narrow);
    entries.push_back(narrow);
  }
  return entries;
}

std::vector<std::string> enabledPrivileges() {
  std::vector<std::string> names;
  util::ScopedKernelHandle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.receive()))
    return names;
  DWORD size = 0;
  // This first call, with no buffer, only reports in size how many bytes the privilege list needs.
  GetTokenInformation(token.get(), TokenPrivileges, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (size == 0 || !GetTokenInformation(token.get(), TokenPrivileges, buffer.data(), size, &size))
    return names;
  const auto* privileges = reinterpret_cast<const TOKEN_PRIVILEGES*>(buffer.data());
  for (DWORD i = 0; i < privileges->PrivilegeCount; ++i) {
    LUID_AND_ATTRIBUTES entry = privileges->Privileges[i];
    if ((entry.Attributes & SE_PRIVILEGE_ENABLED) == 0)
      continue;
    wchar_t name[256];
    DWORD length = 256;
    // length goes in as the buffer's capacity and comes back as the name's length without its
    // terminator; a privilege whose name cannot be looked up is left out.
    if (!LookupPrivilegeNameW(nullptr, &entry.Luid, name, &length))
      continue;
    std::string narrow;
    util::toUtf8(std::wstring(name, length), narrow);
    names.push_back(narrow);
  }
  return names;
}

}  // namespace probe
