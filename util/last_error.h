// The calling thread's system error: errno on Linux, GetLastError on
// Windows. Code of either target reads and sets the error of its own system
// through these names; the header itself is portable.
#ifndef KESTREL_UTIL_LAST_ERROR_H_
#define KESTREL_UTIL_LAST_ERROR_H_

#include <cstdint>

namespace util {

uint32_t lastSystemError();
void setLastSystemError(uint32_t error);

// Puts the system error back as it was when the keeper was made, and errno
// too: on Windows the C runtime's closing calls (fclose) may set either.
class KeepLastError {
 public:
  KeepLastError();
  ~KeepLastError();
  KeepLastError(const KeepLastError&) = delete;
  KeepLastError& operator=(const KeepLastError&) = delete;

 private:
  // The system's own error; on Linux that is errno itself, kept in errno_.
  [[maybe_unused]] uint32_t error_;
  int errno_;
};

}  // namespace util

#endif  // KESTREL_UTIL_LAST_ERROR_H_
