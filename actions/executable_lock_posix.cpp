// Linux has no sharing modes that would keep other processes from replacing
// the file's name, so the lock holds the file itself: a descriptor that the
// check reads and the start executes. Opened without blocking (a FIFO would
// wait for a writer) and without becoming our controlling terminal; only a
// regular file is held.
//
// Rewriting the held file in place is kept out with a read lease: while it
// is held, whoever opens the file for writing or truncates it waits until
// the lock is released, and by then the program runs and the kernel refuses
// writers to a running image. A file that is open for writing already
// cannot be leased and is refused.
#include "actions/executable_lock.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>

#include "util/scoped_fd.h"
#include "util/text.h"

struct ExecutableLock::State {
  util::ScopedFd file;
};

ExecutableLock::ExecutableLock() = default;
ExecutableLock::~ExecutableLock() = default;
ExecutableLock::ExecutableLock(ExecutableLock&& other) noexcept = default;
ExecutableLock& ExecutableLock::operator=(ExecutableLock&& other) noexcept = default;

bool ExecutableLock::held() const {
  return state_ && state_->file.valid();
}

OpenFileRef ExecutableLock::file() const {
  return held() ? state_->file.get() : -1;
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
  util::ScopedFd file(::open(native.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file.valid()) {
    lock.error_ = static_cast<uint32_t>(errno);
    if (errno == ENOENT || errno == ENOTDIR)
      lock.refusal_ = ExecutableLock::Refusal::kMissing;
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
  lock.state_.reset(new ExecutableLock::State);
  lock.state_->file = std::move(file);
  lock.refusal_ = ExecutableLock::Refusal::kNone;
  return lock;
}
