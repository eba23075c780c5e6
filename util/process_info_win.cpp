#include "util/process_info.h"

#include <vector>

#include "util/win_support.h"

namespace util {

uint32_t currentProcessId() {
  return GetCurrentProcessId();
}

std::wstring ownProgramPath() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD length =
        GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0)
      return std::wstring();
    // A full buffer means the name was cut short; no path is longer than
    // 32767 characters.
    if (length < buffer.size())
      return std::wstring(buffer.data(), length);
    if (buffer.size() >= 32768)
      return std::wstring();
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace util
