#include "util/process_info.h"

#include <climits>
#include <unistd.h>
#include <vector>

#include "util/text.h"

namespace util {

uint32_t currentProcessId() {
  return static_cast<uint32_t>(::getpid());
}

std::wstring ownProgramPath() {
  std::vector<char> buffer(PATH_MAX);
  for (;;) {
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0)
      return std::wstring();
    // A link that fills the buffer may have been cut short.
    if (static_cast<size_t>(length) < buffer.size()) {
      std::wstring path;
      fromUtf8(std::string(buffer.data(), static_cast<size_t>(length)), path);
      return path;
    }
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace util
