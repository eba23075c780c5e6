// The calling thread's system error on Linux: errno. Included through
// util/scoped_resource.h; code of either target reads and sets the error of
// its own system through these two names.
#ifndef KESTREL_UTIL_LAST_ERROR_POSIX_H_
#define KESTREL_UTIL_LAST_ERROR_POSIX_H_

#include <cerrno>
#include <cstdint>

namespace util {

inline uint32_t lastSystemError() {
  return static_cast<uint32_t>(errno);
}

inline void setLastSystemError(uint32_t error) {
  errno = static_cast<int>(error);
}

// Puts errno back as it was when the keeper was made.
class KeepLastError {
 public:
  KeepLastError() : errno_(errno) {}
  ~KeepLastError() { errno = errno_; }
  KeepLastError(const KeepLastError&) = delete;
  KeepLastError& operator=(const KeepLastError&) = delete;

 private:
  int errno_;
};

}  // namespace util

#endif  // KESTREL_UTIL_LAST_ERROR_POSIX_H_
