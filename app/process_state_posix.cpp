/*
 * Puts the Linux helper into a fixed process state before anything is created or logged: umask
 * 022, the file size soft limit raised to a hard limit big enough for the log, and no core dumps
 * under root. Each failing step returns false, with the errno text in problem.
 */
#include "app/process_state.h"

#include <cerrno>
#include <cstring>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace process_state {

bool fileSizeLimitAllowsLog(uint64_t hardLimit) {
  return hardLimit >= kMinimumFileSizeLimit;
}

bool setKnownProcessState(std::string& problem) {
  ::umask(022);
  struct rlimit size;
  if (::getrlimit(RLIMIT_FSIZE, &size) != 0) {
    problem = std::string("cannot read the file size limit: ") + std::strerror(errno);
    return false;
  }
  // RLIM_INFINITY becomes UINT64_MAX, so an unlimited hard limit always passes the check below.
  const uint64_t hard = size.rlim_max == RLIM_INFINITY ? UINT64_MAX : size.rlim_max;
  if (!fileSizeLimitAllowsLog(hard)) {
    problem = "the file size limit (ulimit -f) is " + std::to_string(hard) +
              " bytes at most, too small for the log; it needs " +
              std::to_string(kMinimumFileSizeLimit);
    return false;
  }
  // Only the soft limit moves: up to the hard limit just checked.
  size.rlim_cur = size.rlim_max;
  if (::setrlimit(RLIMIT_FSIZE, &size) != 0) {
    problem = std::string("cannot raise the file size limit: ") + std::strerror(errno);
    return false;
  }
  if (::geteuid() == 0) {
    const struct rlimit none = {0, 0};
    if (::setrlimit(RLIMIT_CORE, &none) != 0) {
      problem = std::string("cannot turn core dumps off: ") + std::strerror(errno);
      return false;
    }
  }
  return true;
}

}  // namespace process_state
