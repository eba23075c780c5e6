// Named mutex stand-in: an exclusive flock on a lock file in one fixed,
// world-writable sticky folder, plus an in-process lock for threads that
// share one handle (flock does not exclude holders of the same open file).
#include "util/named_mutex.h"

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>

#include "util/scoped_fd.h"
#include "util/text.h"

namespace util {
namespace {

constexpr char kLockFolder[] = "/tmp/.kestrel-named-mutex";

// The folder must be a real directory: a planted symlink would let another
// user choose where an elevated process creates files.
bool ensureLockFolder() {
  if (mkdir(kLockFolder, 01777) == 0)
    chmod(kLockFolder, 01777);  // not narrowed by the umask
  struct stat st;
  return lstat(kLockFolder, &st) == 0 && S_ISDIR(st.st_mode);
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
  if (name.empty() || !toUtf8(name, fileName) || !ensureLockFolder())
    return false;
  for (char& c : fileName) {
    if (c == '/')
      c = '_';
  }
  std::string path = std::string(kLockFolder) + "/" + fileName;
  auto state = std::make_unique<NamedMutex::State>();
  // Open before creating: with protected_regular set, O_CREAT on another
  // user's file in a sticky folder is refused even when it exists.
  const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  for (int attempt = 0; attempt < 2 && !state->fd.valid(); ++attempt) {
    state->fd.reset(open(path.c_str(), flags));
    if (!state->fd.valid() && errno == ENOENT)
      state->fd.reset(open(path.c_str(), flags | O_CREAT | O_EXCL, 0666));
  }
  struct stat st;
  if (!state->fd.valid() || fstat(state->fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return false;
  slot.state_ = std::move(state);
  return true;
}

}  // namespace util
