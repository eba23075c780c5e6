// Quoting one argument for a Windows command line, so that
// CommandLineToArgvW (and the helper's own splitting, which follows the same
// rules) gives it back unchanged. Header-only and portable: the Windows test
// support starts programs with it, and the command-line fuzzer builds lines
// with it on Linux.
#ifndef KESTREL_TESTS_SUPPORT_WINDOWS_QUOTING_H_
#define KESTREL_TESTS_SUPPORT_WINDOWS_QUOTING_H_

#include <cstddef>
#include <string>

namespace testing_support {

inline std::wstring quoteWindowsArgument(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos)
    return arg;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count only before a quote: doubled there, and one more
    // escapes the quote itself.
    if (c == L'"')
      out.append(2 * backslashes + 1, L'\\');
    else
      out.append(backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  // Before the closing quote, too.
  out.append(2 * backslashes, L'\\');
  return out + L"\"";
}

}  // namespace testing_support

#endif  // KESTREL_TESTS_SUPPORT_WINDOWS_QUOTING_H_
