/*
 * Gives the Linux values of the client's system facts: two helper places, 8-bit exit status, a
 * .sig-file hint, errno texts through strerror_r, and absolute paths built from the current
 * folder.
 */
#include "client/lib/client_system.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <unistd.h>
#include <vector>

#include "util/text.h"

namespace kestrel_client {

const wchar_t kDefaultHelperFileName[] = L"kestrel-helper";
const bool kEightBitExitStatus = true;
const wchar_t* const kDefaultHelperPlaces[] = {L"kestrel-helper",
                                               L"../libexec/kestrel/kestrel-helper"};
const size_t kDefaultHelperPlaceCount =
    sizeof(kDefaultHelperPlaces) / sizeof(kDefaultHelperPlaces[0]);

std::string missingSignatureHint(const std::string& path) {
  return "no " + path + ".sig beside it";
}

std::string systemErrorMessage(long long code) {
  // Codes outside the int range cannot be errno values, and the cast below would not keep them.
  if (code < INT_MIN || code > INT_MAX)
    return std::string();
  // The GNU strerror_r: thread-safe, and it may return a text of its own
  // rather than fill the buffer.
  char buffer[256] = {};
  const char* text = ::strerror_r(static_cast<int>(code), buffer, sizeof(buffer));
  return text != nullptr ? std::string(text) : std::string();
}

std::wstring absolutePath(const std::wstring& path) {
  // A leading slash means the path is already absolute; an empty path stays empty.
  if (path.empty() || path[0] == L'/')
    return path;
  std::vector<char> buffer(PATH_MAX);
  // getcwd fails with ERANGE while the buffer is too short, so the buffer doubles, e.g. 4096 then
  // 8192. Any other error returns path unchanged.
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE)
      return path;
    buffer.resize(buffer.size() * 2);
  }
  std::wstring folder;
  if (!util::fromUtf8(buffer.data(), folder))
    return path;
  // The root "/" already ends in a slash; only other folders get one added.
  if (folder.empty() || folder.back() != L'/')
    folder += L'/';
  return folder + path;
}

}  // namespace kestrel_client
