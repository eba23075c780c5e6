/*
 * Maps the portable system-error names onto GetLastError and SetLastError, and has KeepLastError
 * restore that value along with errno.
 */
#include "util/last_error.h"

#include <cerrno>

#include "util/win_support.h"

namespace util {

uint32_t lastSystemError() {
  return GetLastError();
}

void setLastSystemError(uint32_t error) {
  SetLastError(error);
}

KeepLastError::KeepLastError() : error_(GetLastError()), errno_(errno) {}

KeepLastError::~KeepLastError() {
  errno = errno_;
  SetLastError(error_);
}

}  // namespace util
