/*
 * Converts between UTF-8 and wide text with the Windows code-page calls, each in two passes: the
 * first asks for the size, the second fills a buffer of it, and out is assigned only once both
 * have succeeded.
 */
#include "util/text.h"

#include <vector>

#include "util/win_support.h"

namespace util {

bool toUtf8(const std::wstring& in, std::string& out) {
  int n = WideCharToMultiByte(CP_UTF8, 0, in.c_str(), -1, nullptr, 0, nullptr, nullptr);
  if (n <= 0)
    return false;
  std::vector<char> buffer(static_cast<size_t>(n) + 1, '\0');
  if (WideCharToMultiByte(CP_UTF8, 0, in.c_str(), -1, buffer.data(), n, nullptr, nullptr) <= 0)
    return false;
  // With -1 the counted size includes the terminating NUL, and assign stops at the first NUL, so
  // anything after an embedded NUL is dropped.
  out.assign(buffer.data());
  return true;
}

bool fromUtf8(const std::string& in, std::wstring& out) {
  int n = MultiByteToWideChar(CP_UTF8, 0, in.c_str(), -1, nullptr, 0);
  if (n <= 0)
    return false;
  std::vector<wchar_t> buffer;
  try {
    buffer.assign(static_cast<size_t>(n) + 1, L'\0');
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (MultiByteToWideChar(CP_UTF8, 0, in.c_str(), -1, buffer.data(), n) <= 0)
    return false;
  buffer[n] = L'\0';
  out.assign(buffer.data());
  return true;
}

}  // namespace util
