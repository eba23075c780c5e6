#include "client/lib/client_system.h"

#include <vector>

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

std::wstring absolutePath(const std::wstring& path) {
  if (path.empty())
    return path;
  const DWORD needed = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (needed == 0)
    return path;
  std::vector<wchar_t> buffer(needed);
  const DWORD length = GetFullPathNameW(path.c_str(), needed, buffer.data(), nullptr);
  if (length == 0 || length >= needed)
    return path;
  return std::wstring(buffer.data(), length);
}

}  // namespace kestrel_client
