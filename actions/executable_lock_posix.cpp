// Linux has no sharing modes that would keep other processes from replacing
// the file's name, so the lock holds the file itself: a descriptor that the
// check reads and the start executes. Opened without blocking (a FIFO would
// wait for a writer), without becoming our controlling terminal and without
// passing through a /proc magic link (into another mount namespace); only a
// regular file on a file system whose bytes the kernel keeps is held.
//
// Rewriting the held file in place is kept out with a read lease: while it
// is held, whoever opens the file for writing or truncates it waits until
// the lock is released, and by then the program runs and the kernel refuses
// writers to a running image. A file that is open for writing already
// cannot be leased and is refused.
//
// A script is another matter: its interpreter reads it while it runs, long
// after the lease is gone, and nothing stops its owner from rewriting it
// then. So its bytes are copied into a memory file that is sealed against
// every change; the check reads the copy and the copy is what runs. Its
// interpreter must be root's, in folders only root can change.
#include "actions/executable_lock.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "actions/executable_lock_posix.h"
#include "util/fd_io_posix.h"
#include "util/safe_path_posix.h"
#include "util/scoped_fd.h"
#include "util/text.h"

#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif

namespace {

// Sealed copies and the files they were made from, for heldFileOrigin.
std::mutex& originLock() {
  static std::mutex lock;
  return lock;
}
std::map<int, int>& origins() {
  static std::map<int, int>* const map = new std::map<int, int>;
  return *map;
}

// The interpreter a "#!" line names (as the kernel reads it: blanks after
// "#!", then up to the next blank or line end, within the first 256 bytes).
// False when the file does not start with "#!".
bool readInterpreter(int file, std::string& interpreter) {
  char start[256];
  ssize_t n;
  do {
    n = pread(file, start, sizeof(start), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 2 || start[0] != '#' || start[1] != '!')
    return false;
  size_t i = 2;
  const size_t end = static_cast<size_t>(n);
  while (i < end && (start[i] == ' ' || start[i] == '\t'))
    ++i;
  const size_t first = i;
  while (i < end && start[i] != ' ' && start[i] != '\t' && start[i] != '\n' && start[i] != '\0')
    ++i;
  interpreter.assign(start + first, i - first);
  return true;
}

// Why the interpreter may not run a script as root, or empty when it may.
std::string interpreterProblem(const std::string& interpreter) {
  if (interpreter.empty())
    return "the #! line names no interpreter";
  util::SafePathRule rule;
  rule.owners = {0};
  util::SafePath place;
  if (!util::walkSafePath(interpreter, rule, place))
    return place.problem;
  struct stat st;
  if (fstat(place.file.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return place.canonical + " is not a regular file";
  util::FileSystemKind kind;
  if (!util::fileSystemOf(place.file.get(), kind) || !kind.keepsBytesStill)
    return place.canonical + " is on a file system that can change it (" + kind.name + ")";
  return std::string();
}

// A sealed memory file holding the first size bytes of file; empty, with
// errno set, when it cannot be made.
util::ScopedFd sealedCopy(int file, uint64_t size) {
  const unsigned int flags = MFD_CLOEXEC | MFD_ALLOW_SEALING;
  util::ScopedFd copy(memfd_create("kestrel-script", flags | MFD_EXEC));
  // Kernels before 6.3 know no MFD_EXEC; there every memory file may run.
  if (!copy.valid() && errno == EINVAL)
    copy.reset(memfd_create("kestrel-script", flags));
  if (!copy.valid())
    return copy;
  char buffer[65536];
  uint64_t done = 0;
  while (done < size) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof(buffer), size - done));
    const ssize_t n = pread(file, buffer, want, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      // Shorter than it said, which a leased file cannot become.
      if (n == 0)
        errno = EIO;
      return util::ScopedFd();
    }
    if (!util::writeAll(copy.get(), buffer, static_cast<size_t>(n)))
      return util::ScopedFd();
    done += static_cast<uint64_t>(n);
  }
  if (fcntl(copy.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
    return util::ScopedFd();
  return copy;
}

}  // namespace

struct ExecutableLock::State {
  util::ScopedFd file;
  util::ScopedFd copy;  // a script's sealed copy

  ~State() {
    if (copy.valid()) {
      std::lock_guard<std::mutex> guard(originLock());
      origins().erase(copy.get());
    }
  }
};

namespace actions_internal {

int heldFileOrigin(int fd) {
  std::lock_guard<std::mutex> guard(originLock());
  const auto found = origins().find(fd);
  return found == origins().end() ? fd : found->second;
}

}  // namespace actions_internal

ExecutableLock::ExecutableLock() = default;
ExecutableLock::~ExecutableLock() = default;
ExecutableLock::ExecutableLock(ExecutableLock&& other) noexcept = default;
ExecutableLock& ExecutableLock::operator=(ExecutableLock&& other) noexcept = default;

bool ExecutableLock::held() const {
  return state_ && state_->file.valid();
}

OpenFileRef ExecutableLock::file() const {
  if (!held())
    return -1;
  return state_->copy.valid() ? state_->copy.get() : state_->file.get();
}

void ExecutableLock::release() {
  state_.reset();
}

ExecutableLock lockExecutableForLaunch(const std::wstring& path) {
  ExecutableLock lock;
  std::string native;
  lock.refusal_ = ExecutableLock::Refusal::kOther;
  if (!util::toUtf8(path, native)) {
    lock.error_ = ENOENT;
    lock.refusal_ = ExecutableLock::Refusal::kMissing;
    return lock;
  }
  util::ScopedFd file(
      util::openWithoutMagicLinks(native, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file.valid()) {
    lock.error_ = static_cast<uint32_t>(errno);
    if (errno == ENOENT || errno == ENOTDIR)
      lock.refusal_ = ExecutableLock::Refusal::kMissing;
    if (errno == ELOOP)
      lock.detail_ = L"its path passes through a /proc link, or too many links";
    return lock;
  }
  struct stat st;
  if (fstat(file.get(), &st) != 0) {
    lock.error_ = static_cast<uint32_t>(errno);
    return lock;
  }
  // What execve answers for a folder, a FIFO or a device.
  if (!S_ISREG(st.st_mode)) {
    lock.error_ = EACCES;
    lock.refusal_ = ExecutableLock::Refusal::kNotRegularFile;
    return lock;
  }
  // Neither a lease nor "text file busy" reaches the lower file of an
  // overlay, or the bytes a FUSE server or a file server hands out.
  util::FileSystemKind kind;
  if (!util::fileSystemOf(file.get(), kind) || !kind.keepsBytesStill) {
    lock.error_ = EACCES;
    lock.refusal_ = ExecutableLock::Refusal::kFileSystem;
    util::fromUtf8(kind.name.empty() ? std::string("unknown") : kind.name, lock.detail_);
    return lock;
  }
  // A lease break is announced with SIGIO, whose default action would end
  // the helper; the lease works the same with the signal ignored.
  ::signal(SIGIO, SIG_IGN);
  if (::fcntl(file.get(), F_SETLEASE, F_RDLCK) != 0) {
    const int error = errno;
    // Someone has it open for writing: what execve answers then.
    if (error == EAGAIN || error == EBUSY) {
      lock.error_ = ETXTBSY;
      return lock;
    }
    // Only the owner or a process with CAP_LEASE may take a lease; without
    // either the helper has no rights to lend, and a file system without
    // leases gives EINVAL. Then the descriptor alone is held.
    if (error != EACCES && error != EINVAL) {
      lock.error_ = static_cast<uint32_t>(error);
      return lock;
    }
  }

  std::unique_ptr<ExecutableLock::State> state(new ExecutableLock::State);
  std::string interpreter;
  if (readInterpreter(file.get(), interpreter)) {
    const std::string problem = interpreterProblem(interpreter);
    if (!problem.empty()) {
      lock.error_ = EACCES;
      lock.refusal_ = ExecutableLock::Refusal::kInterpreter;
      util::fromUtf8(problem, lock.detail_);
      return lock;
    }
    if (static_cast<uint64_t>(st.st_size) > actions_internal::kMaxScriptBytes) {
      lock.error_ = EFBIG;
      lock.refusal_ = ExecutableLock::Refusal::kTooLarge;
      return lock;
    }
    state->copy = sealedCopy(file.get(), static_cast<uint64_t>(st.st_size));
    if (!state->copy.valid()) {
      lock.error_ = static_cast<uint32_t>(errno);
      return lock;
    }
    std::lock_guard<std::mutex> guard(originLock());
    origins()[state->copy.get()] = file.get();
  }
  state->file = std::move(file);
  lock.state_ = std::move(state);
  lock.refusal_ = ExecutableLock::Refusal::kNone;
  return lock;
}
