// Linux only: what the launcher's start needs to know about a held file.
// Any thread.
#ifndef KESTREL_ACTIONS_EXECUTABLE_LOCK_POSIX_H_
#define KESTREL_ACTIONS_EXECUTABLE_LOCK_POSIX_H_

#include <cstdint>

namespace actions_internal {

// The largest script copied to be run: far more than any installer's, and
// a bound on the memory a copy takes.
inline constexpr uint64_t kMaxScriptBytes = uint64_t{64} << 20;

// The file an ExecutableLock's descriptor stands for: for the sealed copy
// of a script, the descriptor of the script file it was copied from, held
// by the same lock; otherwise fd itself.
int heldFileOrigin(int fd);

}  // namespace actions_internal

#endif  // KESTREL_ACTIONS_EXECUTABLE_LOCK_POSIX_H_
