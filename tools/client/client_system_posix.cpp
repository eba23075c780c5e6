/*
 * Gives the client its process id, its own program path from the /proc/self/exe link, and paths
 * made absolute against the current folder, growing each buffer from PATH_MAX by doubling.
 */
#include "tools/client/client_system.h"

#include <cerrno>
#include <climits>
#include <unistd.h>
#include <vector>

#include "util/text.h"

namespace kestrel_client {

const wchar_t kDefaultHelperFileName[] = L"kestrel-helper";

uint32_t currentProcessId() {
  return static_cast<uint32_t>(::getpid());
}

std::wstring ownProgramPath() {
  std::vector<char> buffer(PATH_MAX);
  for (;;) {
    // A failed readlink yields an empty path.
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0)
      return std::wstring();
    // readlink adds no terminator and cuts a long path silently, so only a length below the buffer
    // size proves the whole path was read.
    if (static_cast<size_t>(length) < buffer.size()) {
      std::wstring path;
      util::fromUtf8(std::string(buffer.data(), static_cast<size_t>(length)), path);
      return path;
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::wstring absolutePath(const std::wstring& path) {
  if (path.empty() || path[0] == L'/')
    return path;
  std::vector<char> buffer(PATH_MAX);
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    // Only ERANGE means the buffer was too small.
    if (errno != ERANGE)
      return path;
    buffer.resize(buffer.size() * 2);
  }
  std::wstring folder;
  if (!util::fromUtf8(buffer.data(), folder))
    return path;
  // Joins with exactly one slash: "/" and "a" give "/a".
  if (folder.empty() || folder.back() != L'/')
    folder += L'/';
  return folder + path;
}

}  // namespace kestrel_client
