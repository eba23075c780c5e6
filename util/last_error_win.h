// The calling thread's system error on Windows: GetLastError. Included
// through util/scoped_resource.h; code of either target reads and sets the
// error of its own system through these two names.
#ifndef KESTREL_UTIL_LAST_ERROR_WIN_H_
#define KESTREL_UTIL_LAST_ERROR_WIN_H_

#include <cerrno>
#include <cstdint>

#include "util/win_support.h"

namespace util {

inline uint32_t lastSystemError() {
  return GetLastError();
}

inline void setLastSystemError(uint32_t error) {
  SetLastError(error);
}

// Puts the last error back as it was when the keeper was made, and errno
// too: the C runtime's closing calls (fclose) may set either.
class KeepLastError {
 public:
  KeepLastError() : error_(GetLastError()), errno_(errno) {}
  ~KeepLastError() {
    errno = errno_;
    SetLastError(error_);
  }
  KeepLastError(const KeepLastError&) = delete;
  KeepLastError& operator=(const KeepLastError&) = delete;

 private:
  DWORD error_;
  int errno_;
};

}  // namespace util

#endif  // KESTREL_UTIL_LAST_ERROR_WIN_H_
