// The process state the Linux helper starts from, whatever its starter
// left it: pkexec keeps the caller's umask and resource limits, and a
// starter that wants a program started without a trace in the log could
// set them so that the log cannot be written or ends up open to others.
#ifndef KESTREL_APP_PROCESS_STATE_H_
#define KESTREL_APP_PROCESS_STATE_H_

#include <cstdint>
#include <string>

namespace process_state {

// The smallest file size limit the log can live with: a full file and the
// lines written while a rotation fails.
constexpr uint64_t kMinimumFileSizeLimit = 11 * 1024 * 1024;

// Whether a file size hard limit leaves room for the log (RLIM_INFINITY is
// passed as UINT64_MAX).
bool fileSizeLimitAllowsLog(uint64_t hardLimit);

// umask 022; the file size limit raised to its hard limit; no core dumps
// when running as root, so a crash writes no memory image with a client's
// data where others may read it. False, with the reason, when the hard
// file size limit is too small for the log: the helper must not run then.
bool setKnownProcessState(std::string& problem);

}  // namespace process_state

#endif  // KESTREL_APP_PROCESS_STATE_H_
