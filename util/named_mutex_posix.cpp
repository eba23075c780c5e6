// Named mutex stand-in: an exclusive flock on a lock file named after the
// mutex, plus an in-process lock for threads that share one handle (flock
// does not exclude holders of the same open file).
//
// The lock files live in a folder that only the effective user can write:
// /run/kestrel-named-mutex for root (only root can create in /run), and
// /tmp/.kestrel-named-mutex-UID for any other user. A folder that is a link,
// belongs to someone else or is open to anyone else is refused, and so is a
// lock file that is not a plain file of ours. In a shared world-writable
// folder another user could hold the lock for ever, or plant a FIFO or a
// link at its name; here a planted folder can at worst make the mutex
// invalid, never take or redirect it.
#include "util/named_mutex.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>

#include "util/scoped_fd.h"
#include "util/secure_folder_posix.h"
#include "util/text.h"

namespace util {
namespace {

constexpr char kRootLockFolder[] = "/run/kestrel-named-mutex";
constexpr char kUserLockFolderPrefix[] = "/tmp/.kestrel-named-mutex-";

// flock has no timed form: a bounded wait tries again after a pause that
// grows from kFirstPause to kLongestPause, and so does the in-process lock
// (a timed mutex would do, but ThreadSanitizer cannot follow its timed
// lock). Holders keep the lock for the few microseconds of one write, so
// the first tries usually succeed.
constexpr std::chrono::microseconds kFirstPause{100};
constexpr std::chrono::microseconds kLongestPause{5000};

ScopedFd openLockFolder() {
  const uid_t user = geteuid();
  const std::string path =
      user == 0 ? std::string(kRootLockFolder) : kUserLockFolderPrefix + std::to_string(user);
  // Ours but open to others (made under another umask) is closed again;
  // anybody else's is refused.
  std::string reason;
  return openSecureFolder(path, 0700, reason);
}

}  // namespace

struct NamedMutex::State {
  ScopedFd fd;
  std::mutex inProcess;
};

NamedMutex::NamedMutex() = default;
NamedMutex::~NamedMutex() = default;

bool NamedMutex::valid() const {
  return state_ && state_->fd.valid();
}

bool NamedMutex::wait() {
  if (!valid())
    return false;
  state_->inProcess.lock();
  int rc;
  do {
    rc = flock(state_->fd.get(), LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    state_->inProcess.unlock();
    return false;
  }
  return true;
}

NamedMutex::WaitResult NamedMutex::waitFor(std::chrono::milliseconds timeout) {
  if (!valid())
    return WaitResult::kFailed;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::chrono::microseconds pause = kFirstPause;
  bool thisThread = false;  // holds the in-process lock
  for (;;) {
    if (!thisThread)
      thisThread = state_->inProcess.try_lock();
    if (thisThread) {
      if (flock(state_->fd.get(), LOCK_EX | LOCK_NB) == 0)
        return WaitResult::kAcquired;
      if (errno == EINTR)
        continue;
      if (errno != EWOULDBLOCK) {
        state_->inProcess.unlock();
        return WaitResult::kFailed;
      }
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      if (thisThread)
        state_->inProcess.unlock();
      return WaitResult::kTimedOut;
    }
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, kLongestPause);
  }
}

void NamedMutex::release() {
  if (!valid())
    return;
  flock(state_->fd.get(), LOCK_UN);
  state_->inProcess.unlock();
}

void NamedMutex::close() {
  state_.reset();
}

bool openNamedMutex(const std::wstring& name, NamedMutex& slot) {
  if (slot.valid())
    return true;
  std::string fileName;
  if (name.empty() || !toUtf8(name, fileName))
    return false;
  std::replace(fileName.begin(), fileName.end(), '/', '_');
  ScopedFd folder = openLockFolder();
  if (!folder.valid())
    return false;
  auto state = std::make_unique<NamedMutex::State>();
  // Read access is all flock needs. O_NONBLOCK: whatever is found must not
  // stall the open.
  state->fd.reset(openat(folder.get(), fileName.c_str(),
                         O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  struct stat st;
  if (!state->fd.valid() || fstat(state->fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_uid != geteuid()) {
    return false;
  }
  slot.state_ = std::move(state);
  return true;
}

}  // namespace util
