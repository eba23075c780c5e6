#include "util/last_error.h"

#include <cerrno>

namespace util {

uint32_t lastSystemError() {
  return static_cast<uint32_t>(errno);
}

void setLastSystemError(uint32_t error) {
  errno = static_cast<int>(error);
}

// errno is the system error here: one value to keep.
KeepLastError::KeepLastError() : error_(0), errno_(errno) {}

KeepLastError::~KeepLastError() {
  errno = errno_;
}

}  // namespace util
