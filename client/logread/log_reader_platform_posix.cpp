// Linux: descriptors, inotify on the folder, an eventfd for stop requests
// and sigaction for SIGINT and SIGPIPE.
#include "client/logread/log_reader_platform.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/path.h"
#include "util/scoped_fd.h"
#include "util/secure_folder.h"
#include "util/text.h"

namespace kestrel_client {
namespace log_reader {

namespace {

std::string nativePath(const std::wstring& path) {
  std::string native;
  util::toUtf8(path, native);
  return native;
}

// Device and inode name a file apart from its path: a renamed file keeps this identity, and a new
// file created under the old name gets another.
FileIdentity identityOf(const struct stat& st) {
  FileIdentity id;
  id.volume = static_cast<uint64_t>(st.st_dev);
  id.index = static_cast<uint64_t>(st.st_ino);
  return id;
}

}  // namespace

namespace {

// "user NAME (UID)", or "user UID" when the name cannot be had.
std::string userText(uid_t uid) {
  struct passwd entry;
  struct passwd* found = nullptr;
  char buffer[1024];
  std::string text = "user ";
  // getpwuid_r can return 0 with found still null when the uid has no entry, so both are tested;
  // otherwise the bare number is used, e.g. "user 1001".
  if (::getpwuid_r(uid, &entry, buffer, sizeof(buffer), &found) == 0 && found)
    return text + found->pw_name + " (" + std::to_string(uid) + ")";
  return text + std::to_string(uid);
}

// The helper's own rule for its log: root's, or the reader's own. What any
// other user owns, that user may have written, lines and escapes included.
bool isTrustedOwner(uid_t owner) {
  return owner == 0 || owner == ::geteuid();
}

std::string untrusted(const std::string& what, uid_t owner) {
  return what + " belongs to " + userText(owner) +
         ", neither root nor you, so its lines may not be the helper's; refused";
}

// Why a name cannot be read, and how it can be: whose it is, and to read it
// as that user. `folder` may be AT_FDCWD with a full path.
std::string permissionDenied(int folder, const std::string& name, const std::string& what) {
  struct stat st;
  std::string reason = "permission denied";
  const bool known = ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (known)
    reason += ": " + what + " belongs to " + userText(st.st_uid);
  // The sudo hint is added only when the owner is root or unknown; for uid 1001 the text ends with
  // "belongs to user NAME (1001)".
  if (!known || st.st_uid == 0)
    reason += "; read it as root, for example with sudo kestrel-client log";
  return reason;
}

}  // namespace

OpenResult SharedReadFile::open(const std::wstring& path, std::string& reason) {
  close();
  const std::string native = nativePath(path);
  // "/var/log/x.log" gives folder "/var/log" and name "x.log"; "/x.log" gives folder "/"; "x.log"
  // with no slash gives folder "." and the name unchanged.
  const size_t slash = native.rfind('/');
  const std::string folderPath =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : native.substr(0, slash));
  const std::string name = slash == std::string::npos ? native : native.substr(slash + 1);
  // The folder as the helper opens it: itself, not a link, and trusted.
  util::ScopedFd folder(
      ::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.valid()) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) {
      reason = "no such file";
      return OpenResult::kMissing;
    }
    reason = error == ELOOP    ? "its folder " + folderPath + " is a symbolic link; refused"
             : error == EACCES ? permissionDenied(AT_FDCWD, folderPath, "its folder " + folderPath)
                               : "its folder " + folderPath + ": " + std::strerror(error);
    return OpenResult::kFailed;
  }
  struct stat folderStat;
  // fstat on the descriptor checks the folder that was actually opened, whatever the name points
  // to by now.
  if (fstat(folder.get(), &folderStat) != 0) {
    reason = std::strerror(errno);
    return OpenResult::kFailed;
  }
  if (!isTrustedOwner(folderStat.st_uid)) {
    reason = untrusted("its folder " + folderPath, folderStat.st_uid);
    return OpenResult::kFailed;
  }
  // Non-blocking, so a FIFO planted under the name cannot stall the open;
  // never through a link.
  util::ScopedFd fd(
      ::openat(folder.get(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  // openat looks the name up inside the folder descriptor already checked, so replacing the folder
  // path afterwards changes nothing here.
  if (!fd.valid()) {
    const int error = errno;
    if (error == ENOENT) {
      reason = "no such file";
      return OpenResult::kMissing;
    }
    reason = error == ELOOP    ? "is a symbolic link; refused"
             : error == EACCES ? permissionDenied(folder.get(), name, "it")
                               : std::strerror(error);
    return error == ENOTDIR ? OpenResult::kMissing : OpenResult::kFailed;
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0) {
    reason = std::strerror(errno);
    return OpenResult::kFailed;
  }
  // A FIFO, socket or device gets through the non-blocking open and is turned away here, before
  // any read.
  if (!S_ISREG(st.st_mode)) {
    reason = S_ISDIR(st.st_mode) ? "is a folder" : "not a plain file";
    return OpenResult::kFailed;
  }
  if (!isTrustedOwner(st.st_uid)) {
    reason = untrusted("the file", st.st_uid);
    return OpenResult::kFailed;
  }
  // A file with a second name can be renamed or reached through another folder; a count of 0, an
  // already deleted file, fails this test too.
  if (st.st_nlink != 1) {
    reason = "has more than one name (a hard link); refused";
    return OpenResult::kFailed;
  }
  // Only after every check does the descriptor move into handle_, so a refused file never becomes
  // the one read.
  handle_ = std::move(fd);
  return OpenResult::kOpened;
}

int64_t SharedReadFile::read(char* buffer, size_t size) {
  if (!isOpen())
    return -1;
  // Retries reads cut short by a signal; any other error is -1. A return of 0 is the current end
  // of file, which for a log still being written only means nothing more yet.
  for (;;) {
    const ssize_t n = ::read(handle_.get(), buffer, size);
    if (n >= 0)
      return n;
    if (errno != EINTR)
      return -1;
  }
}

bool SharedReadFile::size(uint64_t& bytes) const {
  struct stat st;
  if (!isOpen() || fstat(handle_.get(), &st) != 0)
    return false;
  bytes = static_cast<uint64_t>(st.st_size);
  return true;
}

bool SharedReadFile::rewind() {
  return isOpen() && lseek(handle_.get(), 0, SEEK_SET) == 0;
}

bool SharedReadFile::identity(FileIdentity& id) const {
  struct stat st;
  if (!isOpen() || fstat(handle_.get(), &st) != 0)
    return false;
  id = identityOf(st);
  return true;
}

bool identityOfPath(const std::wstring& path, FileIdentity& id) {
  struct stat st;
  // stat looks the name up afresh and follows links, so comparing this result with identity()
  // tells whether the name still refers to the held file.
  if (stat(nativePath(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return false;
  id = identityOf(st);
  return true;
}

std::wstring helperTempFolder() {
  std::wstring temp;
  if (!util::getTempFolder(temp))
    return std::wstring();
  return util::helperMovesTempFolder(temp) ? util::protectedTempFolder() : temp;
}

bool listFolderNames(const std::wstring& folder, std::vector<std::wstring>& names) {
  util::ScopedDir dir(opendir(nativePath(folder).c_str()));
  // If the folder cannot be opened, false is returned and names keeps its earlier content.
  if (!dir.valid())
    return false;
  names.clear();
  while (struct dirent* entry = readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..")
      continue;
    std::wstring wide;
    // Names come in readdir order, unsorted; any name util::fromUtf8 rejects is left out rather
    // than failing the listing.
    if (util::fromUtf8(name, wide))
      names.push_back(wide);
  }
  return true;
}

// The flag answers requested(); the eventfd wakes poll. Both are safe to
// touch from a signal handler.
struct StopSignal::Native {
  std::atomic<bool> requested{false};
  util::ScopedFd event;
};

StopSignal::StopSignal() : native_(std::make_unique<Native>()) {
  // If eventfd fails, request() only sets the flag, and FolderWatcher::wait falls back to timed
  // polls.
  native_->event.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
}

StopSignal::~StopSignal() = default;

void StopSignal::request() {
  // Stored before the write, so a waiter woken by the event already sees requested() true; a
  // failed write is ignored.
  native_->requested.store(true);
  if (native_->event.valid()) {
    const uint64_t one = 1;
    ssize_t written = ::write(native_->event.get(), &one, sizeof(one));
    static_cast<void>(written);
  }
}

bool StopSignal::requested() const {
  return native_->requested.load();
}

void StopSignal::reset() {
  // One read returns the whole counter and zeroes it, clearing any number of earlier requests;
  // with none pending the non-blocking read fails with EAGAIN.
  native_->requested.store(false);
  if (native_->event.valid()) {
    uint64_t count = 0;
    ssize_t read = ::read(native_->event.get(), &count, sizeof(count));
    static_cast<void>(read);
  }
}

struct FolderWatcher::Native {
  std::string folder;
  util::ScopedFd inotify;
  bool watching = false;

  void watch() {
    // Fails while the folder does not exist, leaving watching false so the next wait tries again.
    if (!inotify.valid() || watching)
      return;
    watching = inotify_add_watch(inotify.get(), folder.c_str(),
                                 IN_MODIFY | IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE |
                                     IN_DELETE_SELF | IN_MOVE_SELF) >= 0;
  }

  // Empties the queue; a watch the kernel dropped (the folder went) is
  // looked for again at the next wait.
  void drain() {
    alignas(struct inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(inotify.get(), buffer, sizeof(buffer));
      if (n <= 0)
        return;
      // Each record is a header plus len bytes of name: with the 16-byte header and len 16, the
      // next record starts 32 bytes on.
      for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
        struct inotify_event event;
        std::memcpy(&event, buffer + at, sizeof(event));
        if (event.mask & IN_IGNORED)
          watching = false;
        at += static_cast<ssize_t>(sizeof(event) + event.len);
      }
    }
  }
};

FolderWatcher::FolderWatcher(const std::wstring& folder) : native_(std::make_unique<Native>()) {
  native_->folder = nativePath(folder);
  native_->inotify.reset(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  native_->watch();
}

FolderWatcher::~FolderWatcher() = default;

void FolderWatcher::wait(const StopSignal& stop) {
  // Without a watch (no folder yet, or no inotify) look again soon.
  constexpr int kRetryMs = 200;
  if (stop.requested())
    return;
  Native& n = *native_;
  n.watch();
  struct pollfd fds[2] = {};
  nfds_t count = 0;
  fds[count].fd = stop.native().event.get();
  fds[count++].events = POLLIN;
  if (n.inotify.valid()) {
    fds[count].fd = n.inotify.get();
    fds[count++].events = POLLIN;
  }
  // Blocks without limit only when a watch and the stop eventfd both exist; poll ignores the
  // negative fd a failed eventfd leaves, and the wait is then bounded at 200 ms.
  const int timeout = n.watching && fds[0].fd >= 0 ? -1 : kRetryMs;
  // The stop eventfd is never read here, so after request() it keeps poll returning at once until
  // reset(); on such a wake drain() ends at its first read.
  if (poll(fds, count, timeout) > 0 && n.inotify.valid())
    n.drain();
}

namespace {

// Atomic because onInterrupt reads it; null whenever no ScopedInterruptHandler is in place.
std::atomic<StopSignal*> g_interruptStop{nullptr};

void onInterrupt(int) {
  // request() calls write, which may change errno under the interrupted code.
  const int saved = errno;
  if (StopSignal* stop = g_interruptStop.load())
    stop->request();
  errno = saved;
}

}  // namespace

struct ScopedInterruptHandler::Native {
  struct sigaction previousInterrupt = {};
  struct sigaction previousPipe = {};
};

ScopedInterruptHandler::ScopedInterruptHandler(StopSignal& stop)
    : native_(std::make_unique<Native>()) {
  g_interruptStop.store(&stop);
  struct sigaction interrupt = {};
  interrupt.sa_handler = &onInterrupt;
  sigemptyset(&interrupt.sa_mask);
  // SA_RESTART resumes most interrupted calls, but on Linux poll still returns EINTR, which ends a
  // wait early.
  interrupt.sa_flags = SA_RESTART;
  sigaction(SIGINT, &interrupt, &native_->previousInterrupt);
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  // Writing to a closed pipe then fails with EPIPE instead of ending the process.
  sigaction(SIGPIPE, &ignore, &native_->previousPipe);
}

ScopedInterruptHandler::~ScopedInterruptHandler() {
  // Restored in reverse order of installing, and the pointer is cleared only once SIGINT no longer
  // reaches onInterrupt.
  sigaction(SIGPIPE, &native_->previousPipe, nullptr);
  sigaction(SIGINT, &native_->previousInterrupt, nullptr);
  g_interruptStop.store(nullptr);
}

// POSIX streams make no text/binary difference, so there is nothing to switch or restore.
struct ScopedBinaryOutput::Native {};

ScopedBinaryOutput::ScopedBinaryOutput(std::ostream&) {}

ScopedBinaryOutput::~ScopedBinaryOutput() = default;

}  // namespace log_reader
}  // namespace kestrel_client
