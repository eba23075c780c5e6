/*
 * Gives the Windows values of the same facts: a single helper place beside the client, the full
 * 32-bit exit status, an Authenticode hint, FormatMessageW texts, and absolute paths from
 * GetFullPathNameW.
 */
#include "client/lib/client_system.h"

#include <vector>

#include "util/text.h"
#include "util/win_support.h"

namespace kestrel_client {

const wchar_t kDefaultHelperFileName[] = L"KestrelHelper.exe";
const bool kEightBitExitStatus = false;
const wchar_t* const kDefaultHelperPlaces[] = {L"KestrelHelper.exe"};
const size_t kDefaultHelperPlaceCount =
    sizeof(kDefaultHelperPlaces) / sizeof(kDefaultHelperPlaces[0]);

std::string missingSignatureHint(const std::string&) {
  return "no Authenticode signature embedded in it";
}

std::string systemErrorMessage(long long code) {
  // Only values that fit a DWORD can be Windows error codes; any other value gets no text.
  if (code < 0 || code > 0xFFFFFFFFLL)
    return std::string();
  wchar_t buffer[512] = {};
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, static_cast<DWORD>(code),
      0, buffer, static_cast<DWORD>(sizeof(buffer) / sizeof(buffer[0])), nullptr);
  // FormatMessageW returns 0 on failure, which yields an empty text, meaning the system has no
  // message.
  std::wstring text(buffer, length);
  // Strips any mix of trailing line ends, periods and blanks, so "Access is denied.\r\n" becomes
  // "Access is denied".
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L'.' ||
                           text.back() == L' '))
    text.pop_back();
  std::string utf8;
  util::toUtf8(text, utf8);
  return utf8;
}

std::wstring absolutePath(const std::wstring& path) {
  if (path.empty())
    return path;
  // Called without a buffer, GetFullPathNameW returns the size needed, including the terminating
  // null.
  const DWORD needed = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (needed == 0)
    return path;
  std::vector<wchar_t> buffer(needed);
  const DWORD length = GetFullPathNameW(path.c_str(), needed, buffer.data(), nullptr);
  // On success the length excludes the null and so is below needed. Any other length leaves the
  // path unchanged.
  if (length == 0 || length >= needed)
    return path;
  return std::wstring(buffer.data(), length);
}

}  // namespace kestrel_client
