// The exit code a finished Linux process reports to whoever waited for it:
// its exit status, or 128 + N when signal N ended it, as a shell reports it.
#ifndef KESTREL_UTIL_WAIT_STATUS_POSIX_H_
#define KESTREL_UTIL_WAIT_STATUS_POSIX_H_

#include <cstdint>
#include <sys/wait.h>

namespace util {

inline uint32_t exitCodeOfWaitStatus(int status) {
  if (WIFEXITED(status))
    return static_cast<uint32_t>(WEXITSTATUS(status));
  if (WIFSIGNALED(status))
    return 128u + static_cast<uint32_t>(WTERMSIG(status));
  return 0;
}

}  // namespace util

#endif  // KESTREL_UTIL_WAIT_STATUS_POSIX_H_
