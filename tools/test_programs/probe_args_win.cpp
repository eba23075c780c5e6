#include "tools/test_programs/probe_args.h"

#include "util/scoped_handle_win.h"
#include "util/text.h"
#include "util/win_support.h"

namespace probe {

// The narrow argv holds the arguments in the ANSI code page, which cannot
// carry every character; the wide command line can.
std::vector<std::string> utf8Arguments(int, char**) {
  std::vector<std::string> args;
  int count = 0;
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
  DWORD size = GetEnvironmentVariableW(wideName.c_str(), nullptr, 0);
  if (size == 0)
    return value;
  std::wstring wide(size, L'\0');
  DWORD length = GetEnvironmentVariableW(wideName.c_str(), &wide[0], size);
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
