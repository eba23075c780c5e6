/*
 * Stages on POSIX what the logging test plants: symbolic and hard links, FIFOs, files handed to
 * another user, and plants where the old lock lived. Changing owners and planting at the old lock
 * need an effective uid of 0. plantAtOldLock first moves the process into a private mount
 * namespace with a fresh /tmp, then builds the world-writable folder there. A file locked for the
 * other user stays locked through a static descriptor until the process ends.
 */
#include "logging/logging_test_platform.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/scoped_fd.h"
#include "util/text.h"

namespace logging_test {

namespace {

constexpr uid_t kNobody = 65534;
constexpr char kOldLockFolder[] = "/tmp/.kestrel-named-mutex";

// A fresh, empty /tmp that only this process (and its children) sees.
bool usePrivateTmp() {
  // Making every mount recursively private before mounting the tmpfs keeps the new /tmp from
  // propagating back to the namespace this process left.
  return ::unshare(CLONE_NEWNS) == 0 &&
         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         ::mount("kestrel-test", "/tmp", "tmpfs", 0, "mode=1777") == 0;
}

// The other user's lock on their own file, kept for the rest of this
// process's life.
util::ScopedFd& foreignHold() {
  static util::ScopedFd hold;
  return hold;
}

}  // namespace

bool canGiveToAnotherUser() {
  return ::geteuid() == 0;
}

bool giveToAnotherUser(const std::wstring& path) {
  // lchown changes a symbolic link itself rather than what it names.
  return canGiveToAnotherUser() && ::lchown(util::toUtf8(path).c_str(), kNobody, kNobody) == 0;
}

bool canPlantAtOldLock() {
  return ::geteuid() == 0;
}

bool plantAtOldLock(LockPlant what, const std::wstring& name) {
  if (!canPlantAtOldLock() || !usePrivateTmp())
    return false;
  // The chmod is needed because mkdir's mode is cut by the umask, which could drop the world-write
  // and sticky bits.
  if (::mkdir(kOldLockFolder, 01777) != 0 || ::chmod(kOldLockFolder, 01777) != 0)
    return false;
  const std::string path = std::string(kOldLockFolder) + "/" + util::toUtf8(name);
  switch (what) {
    case LockPlant::kFifo:
      return ::mkfifo(path.c_str(), 0666) == 0;
    case LockPlant::kLink: {
      const std::string victim = util::toUtf8(kOldLockLinkTarget);
      util::ScopedFd file(::open(victim.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
      return file.valid() && ::write(file.get(), "victim", 6) == 6 &&
             ::symlink(victim.c_str(), path.c_str()) == 0;
    }
    case LockPlant::kHeldForeignFile: {
      util::ScopedFd file(::open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
      if (!file.valid() || ::fchown(file.get(), kNobody, kNobody) != 0 ||
          ::flock(file.get(), LOCK_EX) != 0) {
        return false;
      }
      // Moving the descriptor into the static keeps the flock held; closing it at the end of this
      // scope would release the lock.
      foreignHold() = std::move(file);
      return true;
    }
  }
  return false;
}

const Plantable kCanPlant = {true, true, true, true};
const wchar_t kOldLockLinkTarget[] = L"/tmp/kestrel-old-lock-victim";

bool plantFileLink(const std::wstring& link, const std::wstring& target) {
  return ::symlink(util::toUtf8(target).c_str(), util::toUtf8(link).c_str()) == 0;
}

bool plantFolderLink(const std::wstring& link, const std::wstring& target) {
  return ::symlink(util::toUtf8(target).c_str(), util::toUtf8(link).c_str()) == 0;
}

bool plantHardLink(const std::wstring& link, const std::wstring& target) {
  return ::link(util::toUtf8(target).c_str(), util::toUtf8(link).c_str()) == 0;
}

bool plantFifo(const std::wstring& path) {
  return ::mkfifo(util::toUtf8(path).c_str(), 0600) == 0;
}

struct HeldFile {
  util::ScopedFd fd;
};

void HeldFileCloser::operator()(HeldFile* file) const {
  delete file;
}

std::unique_ptr<HeldFile, HeldFileCloser> holdLikeMarkTest(const std::wstring& path) {
  auto held = std::unique_ptr<HeldFile, HeldFileCloser>(new HeldFile);
  // POSIX opens have no share modes, so this read-only open refuses no writer.
  held->fd.reset(::open(util::toUtf8(path).c_str(), O_RDONLY | O_CLOEXEC));
  if (!held->fd.valid())
    held.reset();
  return held;
}

}  // namespace logging_test
