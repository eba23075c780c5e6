/*
 * Builds the abstract-namespace address of a Unix socket from the UTF-8 of a wide path.
 */
#include "util/abstract_socket_posix.h"

#include <cstddef>
#include <cstring>

#include "util/text.h"

namespace util {

bool abstractSocketAddress(const std::wstring& path, sockaddr_un& address, socklen_t& length) {
  std::string name;
  // One byte of sun_path is taken by the leading NUL, so the name gets sizeof(sun_path) − 1 bytes
  // at most.
  if (!toUtf8(path, name) || name.empty() || name.size() > sizeof(address.sun_path) - 1)
    return false;
  std::memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return true;
}

}  // namespace util
