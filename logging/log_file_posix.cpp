// Linux log file layer. Every call works relative to a descriptor of the
// containing folder opened with O_NOFOLLOW, so a folder swapped for a
// symbolic link after the check cannot redirect us, and the last component is
// opened with O_NOFOLLOW | O_NONBLOCK and checked to be a plain file with one
// link (a FIFO or device must not block or be written to). Folder and file
// are checked by descriptor to belong to root or to the effective user.
#include "logging/log_file.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/fd_io_posix.h"
#include "util/scoped_fd.h"
#include "util/text.h"

namespace kiln {

namespace {

constexpr mode_t kLogFileMode = 0644;

struct SplitPath {
  std::string folder;
  std::string name;
};

bool splitPath(const std::wstring& path, SplitPath& out) {
  std::string narrow;
  if (path.empty() || !util::toUtf8(path, narrow))
    return false;
  size_t slash = narrow.rfind('/');
  if (slash == std::string::npos) {
    out.folder = ".";
    out.name = narrow;
  } else {
    out.folder = slash == 0 ? "/" : narrow.substr(0, slash);
    out.name = narrow.substr(slash + 1);
  }
  return !out.name.empty() && out.name != "." && out.name != "..";
}

// Root's, or ours: anything another user owns, that user can read, truncate
// or swap under us.
bool isTrustedOwner(const struct stat& st) {
  return st.st_uid == 0 || st.st_uid == ::geteuid();
}

util::ScopedFd openFolder(const std::string& folder) {
  util::ScopedFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (fd.valid() && (::fstat(fd.get(), &st) != 0 || !isTrustedOwner(st)))
    fd.reset();
  return fd;
}

bool isSinglePlainFile(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 && isTrustedOwner(st);
}

// Opens name in the folder without following a link; anything but a plain
// file with a single name and a trusted owner is refused.
util::ScopedFd openPlainFile(int folderFd, const std::string& name, int access) {
  util::ScopedFd fd(
      ::openat(folderFd, name.c_str(), access | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid())
    return fd;
  if (!isSinglePlainFile(fd.get())) {
    fd.reset();
    return fd;
  }
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags != -1)
    ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

std::string temporaryName(const std::string& name) {
  static std::atomic<unsigned> counter{0};
  unsigned long long ticks =
      static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
  char suffix[64];
  std::snprintf(suffix, sizeof(suffix), ".%ld.%u.%llx.tmp", static_cast<long>(::getpid()),
                counter.fetch_add(1), ticks);
  return "." + name + suffix;
}

// Link creation that a file system does not offer; any other failure of
// linkat is final.
bool linkUnsupported(int error) {
  return error == EPERM || error == EOPNOTSUPP || error == ENOSYS || error == EXDEV ||
         error == EMLINK;
}

enum class LinkResult { kLinked, kNameTaken, kUnsupported, kFailed };

LinkResult classifyLinkError(int error) {
  if (error == EEXIST)
    return LinkResult::kNameTaken;
  return linkUnsupported(error) ? LinkResult::kUnsupported : LinkResult::kFailed;
}

// O_TMPFILE: the file has no name (and no second link for a reader to
// refuse) until linkat gives it the final one.
LinkResult createByAnonymousFile(int folderFd,
                                 const std::string& name,
                                 const std::string& mark,
                                 LogFile& file) {
  util::ScopedFd fd(
      ::openat(folderFd, ".", O_TMPFILE | O_WRONLY | O_APPEND | O_CLOEXEC, kLogFileMode));
  if (!fd.valid())
    return LinkResult::kUnsupported;
  util::writeAll(fd.get(), mark.data(), mark.size());
  if (::linkat(fd.get(), "", folderFd, name.c_str(), AT_EMPTY_PATH) != 0) {
    if (errno == EEXIST)
      return LinkResult::kNameTaken;
    // AT_EMPTY_PATH needs CAP_DAC_READ_SEARCH; /proc offers the same link
    // to anyone who holds the descriptor.
    char procPath[64];
    std::snprintf(procPath, sizeof(procPath), "/proc/self/fd/%d", fd.get());
    if (::linkat(AT_FDCWD, procPath, folderFd, name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      int error = errno;
      return error == ENOENT ? LinkResult::kUnsupported : classifyLinkError(error);
    }
  }
  file.handle() = std::move(fd);
  return LinkResult::kLinked;
}

// For file systems without O_TMPFILE: a uniquely named private file, linked
// to the final name and then unlinked.
LinkResult createByTemporaryName(int folderFd,
                                 const std::string& name,
                                 const std::string& mark,
                                 LogFile& file) {
  const int createFlags = O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string temporary = temporaryName(name);
    util::ScopedFd fd(::openat(folderFd, temporary.c_str(), createFlags, kLogFileMode));
    if (!fd.valid()) {
      if (errno == EEXIST)
        continue;
      return LinkResult::kFailed;
    }
    util::writeAll(fd.get(), mark.data(), mark.size());
    int linked = ::linkat(folderFd, temporary.c_str(), folderFd, name.c_str(), 0);
    int linkError = errno;
    ::unlinkat(folderFd, temporary.c_str(), 0);
    if (linked != 0)
      return classifyLinkError(linkError);
    file.handle() = std::move(fd);
    return LinkResult::kLinked;
  }
  return LinkResult::kFailed;
}

}  // namespace

bool LogFile::size(uint64_t& bytes) const {
  struct stat st;
  if (!isOpen() || ::fstat(handle_.get(), &st) != 0)
    return false;
  bytes = static_cast<uint64_t>(st.st_size);
  return true;
}

bool LogFile::append(const std::string& bytes) {
  // The descriptor is in append mode, so each write lands at the end even if
  // a writer that ignores the mutex has extended the file.
  return isOpen() && util::writeAll(handle_.get(), bytes.data(), bytes.size());
}

bool LogFile::namesFileAt(const std::wstring& path) const {
  SplitPath parts;
  struct stat open;
  struct stat named;
  if (!isOpen() || !splitPath(path, parts) || ::fstat(handle_.get(), &open) != 0)
    return false;
  util::ScopedFd folder = openFolder(parts.folder);
  return folder.valid() &&
         ::fstatat(folder.get(), parts.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

bool openLogFileForAppend(const std::wstring& path, LogFile& file) {
  SplitPath parts;
  if (!splitPath(path, parts))
    return false;
  util::ScopedFd folder = openFolder(parts.folder);
  if (!folder.valid())
    return false;
  util::ScopedFd fd = openPlainFile(folder.get(), parts.name, O_WRONLY | O_APPEND);
  if (!fd.valid())
    return false;
  file.handle() = std::move(fd);
  return true;
}

bool createLogFile(const std::wstring& path,
                   const std::string& mark,
                   LogFile& file,
                   bool& existed) {
  existed = false;
  SplitPath parts;
  if (!splitPath(path, parts))
    return false;
  util::ScopedFd folder = openFolder(parts.folder);
  if (!folder.valid())
    return false;

  // Without share modes another process could open a plain O_CREAT file
  // before its mark is written, find it empty and rotate it aside. So the
  // mark goes into an unnamed file first, which then appears under the final
  // name in one step; link() refuses to replace what someone else created.
  LinkResult result = createByAnonymousFile(folder.get(), parts.name, mark, file);
  if (result == LinkResult::kUnsupported)
    result = createByTemporaryName(folder.get(), parts.name, mark, file);
  if (result == LinkResult::kLinked)
    return true;
  if (result == LinkResult::kNameTaken) {
    existed = true;
    return false;
  }
  if (result == LinkResult::kFailed)
    return false;

  // Neither way of linking works here: create the name directly.
  util::ScopedFd fd(::openat(folder.get(), parts.name.c_str(),
                             O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                             kLogFileMode));
  if (!fd.valid()) {
    existed = errno == EEXIST;
    return false;
  }
  util::writeAll(fd.get(), mark.data(), mark.size());
  file.handle() = std::move(fd);
  return true;
}

ByteOrderMark probeByteOrderMark(const std::wstring& path) {
  SplitPath parts;
  if (!splitPath(path, parts))
    return ByteOrderMark::kUnreadable;
  util::ScopedFd folder = openFolder(parts.folder);
  if (!folder.valid())
    return ByteOrderMark::kUnreadable;
  util::ScopedFd fd = openPlainFile(folder.get(), parts.name, O_RDONLY);
  if (!fd.valid())
    return ByteOrderMark::kUnreadable;
  // A read that fails is taken as the end of the file.
  std::string mark;
  util::readAll(fd.get(), mark, 2);
  bool utf16 = mark == "\xFF\xFE" || mark == "\xFE\xFF";
  return utf16 ? ByteOrderMark::kUtf16 : ByteOrderMark::kOther;
}

bool renameNoReplace(const std::wstring& from, const std::wstring& to) {
  SplitPath source;
  SplitPath destination;
  if (!splitPath(from, source) || !splitPath(to, destination))
    return false;
  util::ScopedFd sourceFolder = openFolder(source.folder);
  util::ScopedFd destinationFolder = openFolder(destination.folder);
  if (!sourceFolder.valid() || !destinationFolder.valid())
    return false;
  if (::renameat2(sourceFolder.get(), source.name.c_str(), destinationFolder.get(),
                  destination.name.c_str(), RENAME_NOREPLACE) == 0) {
    return true;
  }
  if (errno != EINVAL && errno != ENOSYS)
    return false;
  // The file system cannot refuse the replacement itself; the check leaves a
  // window in which a name planted now would be replaced, never followed.
  struct stat st;
  if (::fstatat(destinationFolder.get(), destination.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ||
      errno != ENOENT) {
    return false;
  }
  return ::renameat(sourceFolder.get(), source.name.c_str(), destinationFolder.get(),
                    destination.name.c_str()) == 0;
}

}  // namespace kiln
