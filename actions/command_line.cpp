// Portable code: no operating-system calls here.
#include "actions/command_line.h"

namespace {

bool isBlank(wchar_t c) {
  return c == L' ' || c == L'\t';
}

}  // namespace

std::vector<std::wstring> splitWindowsCommandLine(const std::wstring& commandLine) {
  std::vector<std::wstring> args;
  const size_t end = commandLine.size();
  if (end == 0)
    return args;

  // The program name knows no escapes: a path may end in a backslash.
  size_t pos = 0;
  std::wstring program;
  if (commandLine[0] == L'"') {
    size_t close = commandLine.find(L'"', 1);
    program = commandLine.substr(1, (close == std::wstring::npos ? end : close) - 1);
    pos = (close == std::wstring::npos) ? end : close + 1;
  } else {
    while (pos < end && !isBlank(commandLine[pos]))
      program += commandLine[pos++];
  }
  args.push_back(program);

  while (pos < end && isBlank(commandLine[pos]))
    ++pos;
  if (pos == end)
    return args;

  // quotes is 1 inside a quoted run and 0 outside; along a run of
  // consecutive quotes it counts on, and the third is a literal quote that
  // leaves the run closed.
  std::wstring arg;
  int quotes = 0;
  size_t backslashes = 0;
  while (pos < end) {
    const wchar_t c = commandLine[pos];
    if (isBlank(c) && quotes == 0) {
      args.push_back(arg);
      arg.clear();
      backslashes = 0;
      while (pos < end && isBlank(commandLine[pos]))
        ++pos;
      if (pos == end)
        return args;
      continue;
    }
    if (c == L'\\') {
      arg += c;
      ++backslashes;
      ++pos;
      continue;
    }
    if (c != L'"') {
      arg += c;
      backslashes = 0;
      ++pos;
      continue;
    }
    // The backslashes before this quote were copied; keep half of them.
    arg.resize(arg.size() - backslashes / 2);
    if (backslashes % 2 == 1) {
      arg.back() = L'"';
    } else {
      ++quotes;
    }
    backslashes = 0;
    ++pos;
    while (pos < end && commandLine[pos] == L'"') {
      if (++quotes == 3) {
        arg += L'"';
        quotes = 0;
      }
      ++pos;
    }
    if (quotes == 2)
      quotes = 0;
  }
  args.push_back(arg);
  return args;
}
