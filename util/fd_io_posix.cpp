/*
 * Loops read and write on a caller-owned descriptor until a transfer is whole: EINTR retries the
 * same call, and a short count continues from where it stopped.
 */
#include "util/fd_io_posix.h"

#include <algorithm>
#include <cerrno>
#include <unistd.h>

namespace util {

bool readAll(int fd, std::string& bytes, size_t limit) {
  bytes.clear();
  char chunk[16384];
  while (bytes.size() < limit) {
    // Each read asks for at most the room left below limit, so bytes never grows past it.
    const ssize_t n = ::read(fd, chunk, std::min(sizeof(chunk), limit - bytes.size()));
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return false;
    if (n == 0)
      break;
    bytes.append(chunk, static_cast<size_t>(n));
  }
  return true;
}

bool writeAll(int fd, const void* data, size_t size) {
  const char* next = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, next, size);
    if (n < 0 && errno == EINTR)
      continue;
    // A write of zero bytes counts as failure, so the loop cannot spin.
    if (n <= 0)
      return false;
    next += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace util
