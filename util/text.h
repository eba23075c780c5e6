// UTF-8 <-> wide conversion and printf-style formatting with the Windows
// meaning of wide formats. No state, callable from any thread; failures are
// reported by the result only and leave the out string untouched.
#ifndef KESTREL_UTIL_TEXT_H_
#define KESTREL_UTIL_TEXT_H_

#include <cstdarg>
#include <cstddef>
#include <string>

namespace util {

// Both read their input up to the first NUL. Invalid input is not refused:
// what cannot be converted becomes U+FFFD.
bool toUtf8(const std::wstring& in, std::string& out);
bool fromUtf8(const std::string& in, std::wstring& out);
// The same as a value, for a path or name handed to a system call.
inline std::string toUtf8(const std::wstring& in) {
  std::string out;
  toUtf8(in, out);
  return out;
}

// Number of UTF-16 code units the text occupies (wchar_t is UTF-32 on Linux).
size_t utf16Length(const std::wstring& text);

// The text with every character that could end a line or steer a terminal
// written as a visible escape, so that it stays one line and shows as
// written: C0 controls, DEL and the C1 range (U+0080 to U+009F, U+0085
// included) as "\x0a", the line and paragraph separators U+2028 and U+2029
// as "\u2028". Everything else, backslashes included, is kept as it is.
std::wstring escapeControlCharacters(const std::wstring& text);
// The same for UTF-8 text; what is not valid UTF-8 is kept byte for byte.
std::string escapeControlCharacters(const std::string& text);

// Expands a wide printf format in which %s and %c take wide arguments and
// %hs, %S, %hc, %C narrow ones, as on Windows. The result is cut to at most
// maxUnits characters.
std::wstring formatWide(const wchar_t* format, va_list args, size_t maxUnits);
// Narrow printf, cut to at most maxBytes bytes.
std::string formatNarrow(const char* format, va_list args, size_t maxBytes);

// Rewrites a Windows-meaning wide format into the C99 meaning that the
// runtime's vswprintf implements.
std::wstring toC99WideFormat(const wchar_t* format);

}  // namespace util

#endif  // KESTREL_UTIL_TEXT_H_
