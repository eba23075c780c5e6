/*
 * Opens and checks paths that others hand to a process running as root. openWithoutMagicLinks asks
 * the kernel to refuse /proc magic links, and on older kernels refuses /proc by its text instead.
 * fileSystemOf looks up the fstatfs type number in the constant table. walkSafePath resolves a
 * path one entry at a time from an O_PATH descriptor of "/", and checks each entry with
 * entryProblem before using it; every failure goes through fail. pathOfOpenFile reads back the
 * name the kernel gives a descriptor.
 */
#include "util/safe_path_posix.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <deque>
#include <utility>

namespace util {
namespace {

// Magic numbers the headers here may lack.
constexpr unsigned long kExfatMagic = 0x2011BAB0;
constexpr unsigned long kF2fsMagic = 0xF2F52010;
constexpr unsigned long kXfsMagic = 0x58465342;
constexpr unsigned long kJfsMagic = 0x3153464A;
constexpr unsigned long kUdfMagic = 0x15013346;
constexpr unsigned long kNtfs3Magic = 0x7366746E;
constexpr unsigned long kZfsMagic = 0x2FC12FC1;
constexpr unsigned long kBcachefsMagic = 0xCA451A4E;
constexpr unsigned long kFuseMagic = 0x65735546;
constexpr unsigned long kOverlayMagic = 0x794C7630;
constexpr unsigned long kNfsMagic = 0x6969;
constexpr unsigned long kCifsMagic = 0xFF534D42;
constexpr unsigned long kSmb2Magic = 0xFE534D42;
constexpr unsigned long kV9fsMagic = 0x01021997;
constexpr unsigned long kCephMagic = 0x00C36400;
constexpr unsigned long kAfsMagic = 0x5346414F;
constexpr unsigned long kGfs2Magic = 0x01161970;
constexpr unsigned long kOcfs2Magic = 0x7461636F;
constexpr unsigned long kVirtiofsMagic = kFuseMagic;  // virtiofs reports FUSE's

// Rows marked true are allowed. Rows marked false are refused but still reported by name. A type
// missing from the table is also refused.
struct KnownFileSystem {
  unsigned long type;
  const char* name;
  bool keepsBytesStill;
};

// Local file systems whose files' bytes only the kernel, through the
// inode we hold, can change; and those we know to refuse by name.
const KnownFileSystem kKnownFileSystems[] = {
    {EXT4_SUPER_MAGIC, "ext4", true},  // ext2 and ext3 report the same
    {kXfsMagic, "xfs", true},           {BTRFS_SUPER_MAGIC, "btrfs", true},
    {TMPFS_MAGIC, "tmpfs", true},       {RAMFS_MAGIC, "ramfs", true},
    {MSDOS_SUPER_MAGIC, "vfat", true},  {kExfatMagic, "exfat", true},
    {kF2fsMagic, "f2fs", true},         {kJfsMagic, "jfs", true},
    {kNtfs3Magic, "ntfs3", true},       {kZfsMagic, "zfs", true},
    {kBcachefsMagic, "bcachefs", true}, {REISERFS_SUPER_MAGIC, "reiserfs", true},
    {SQUASHFS_MAGIC, "squashfs", true}, {ISOFS_SUPER_MAGIC, "iso9660", true},
    {kUdfMagic, "udf", true},           {EROFS_SUPER_MAGIC_V1, "erofs", true},
    {kOverlayMagic, "overlay", false},  {kFuseMagic, "fuse", false},
    {kNfsMagic, "nfs", false},          {kCifsMagic, "cifs", false},
    {kSmb2Magic, "smb", false},         {kV9fsMagic, "9p", false},
    {kCephMagic, "ceph", false},        {kAfsMagic, "afs", false},
    {kGfs2Magic, "gfs2", false},        {kOcfs2Magic, "ocfs2", false},
};
// virtiofs has no row of its own: it reports FUSE's number, so the "fuse" row refuses it.
static_assert(kVirtiofsMagic == kFuseMagic, "virtiofs is refused as FUSE");

// One count covers the whole walk, not each link, so the 41st link followed fails with ELOOP.
constexpr int kMaxLinks = 40;  // as the kernel's own path walk

// Empty parts are dropped, so repeated or trailing slashes vanish. "/a//b/" gives ["a","b"]: the
// loop skips the empty runs at 0, 3 and 6, then stops once start reaches 7.
std::deque<std::string> splitPath(const std::string& path) {
  std::deque<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos)
      end = path.size();
    if (end > start)
      parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// An empty owners list lets any owner pass.
bool ownerAllowed(const SafePathRule& rule, uid_t owner) {
  return rule.owners.empty() ||
         std::find(rule.owners.begin(), rule.owners.end(), owner) != rule.owners.end();
}

// The reason an entry fails the rule, or empty when it passes.
std::string entryProblem(const SafePathRule& rule, const struct stat& st, const std::string& path) {
  // The owner is checked on every entry, links included.
  if (!ownerAllowed(rule, st.st_uid))
    return path + " is owned by user " + std::to_string(st.st_uid);
  const bool writable = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  // A sticky folder such as /tmp passes the write check.
  const bool sticky = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
  // Links are exempt because a Linux link's mode bits are always 0777 and mean nothing.
  if (writable && !sticky && !rule.groupOrOthersMayWrite && !S_ISLNK(st.st_mode))
    return path + " is writable by its group or by others";
  return std::string();
}

// Both descriptors are dropped, so a failed result never holds a half-walked path. errno is set
// last, and the resets keep it anyway.
bool fail(SafePath& result, std::string problem, int error) {
  result.problem = std::move(problem);
  result.folder.reset();
  result.file.reset();
  errno = error;
  return false;
}

}  // namespace

int openWithoutMagicLinks(const std::string& path, int flags) {
  struct open_how how = {};
  how.flags = static_cast<unsigned long long>(flags);
  how.resolve = RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof(how));
  // Only ENOSYS falls back. Any other openat2 failure, ELOOP included, is returned as it is.
  if (fd >= 0 || errno != ENOSYS)
    return static_cast<int>(fd);
  // A kernel before 5.6: the links live under /proc, so nothing there is
  // opened at all.
  if (path == "/proc" || path.compare(0, 6, "/proc/") == 0) {
    errno = ELOOP;
    return -1;
  }
  return ::open(path.c_str(), flags);
}

FileSystemKind fileSystemKind(unsigned long type) {
  for (const KnownFileSystem& known : kKnownFileSystems) {
    if (known.type == type)
      return {known.keepsBytesStill, known.name};
  }
  char text[32];
  std::snprintf(text, sizeof(text), "type 0x%lx", type);
  // For example, an unknown type 0x1234 gives {false, "type 0x1234"}.
  return {false, text};
}

bool fileSystemOf(int fd, FileSystemKind& kind) {
  struct statfs info;
  if (::fstatfs(fd, &info) != 0)
    return false;
  kind = fileSystemKind(static_cast<unsigned long>(info.f_type));
  return true;
}

bool walkSafePath(const std::string& path, const SafePathRule& rule, SafePath& result) {
  // Assigning a fresh SafePath closes any descriptors left in result from an earlier call.
  result = SafePath();
  if (path.empty() || path[0] != '/')
    return fail(result, path + " is not an absolute path", EINVAL);

  // The folders entered, "/" first; each was checked when it was entered.
  std::vector<ScopedFd> folders;
  std::vector<std::string> names;
  folders.emplace_back(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat st;
  if (!folders.back().valid() || ::fstat(folders.back().get(), &st) != 0)
    return fail(result, "/ cannot be opened", errno);
  std::string problem = entryProblem(rule, st, "/");
  if (!problem.empty())
    return fail(result, problem, EPERM);

  auto current = [&names] {
    std::string text;
    for (const std::string& name : names)
      text += "/" + name;
    return text.empty() ? std::string("/") : text;
  };

  // pending is a deque so that a link's target parts can be put at its front.
  std::deque<std::string> pending = splitPath(path);
  int links = 0;
  ScopedFd entry;
  while (!pending.empty()) {
    const std::string name = pending.front();
    pending.pop_front();
    if (name == ".")
      continue;
    // ".." drops the folder last entered rather than opening the parent. At "/" it stays at "/",
    // as the kernel does.
    if (name == "..") {
      if (folders.size() > 1) {
        folders.pop_back();
        names.pop_back();
      }
      continue;
    }
    const std::string here = current();
    const std::string shown = (here == "/" ? "" : here) + "/" + name;
    // The entry itself, a link included, so that what is checked is what
    // is used next.
    entry.reset(::openat(folders.back().get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!entry.valid() || ::fstat(entry.get(), &st) != 0)
      return fail(result, shown + " cannot be opened", errno);
    problem = entryProblem(rule, st, shown);
    if (!problem.empty())
      return fail(result, problem, EPERM);
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks)
        return fail(result, path + " has too many symbolic links", ELOOP);
      std::string target(PATH_MAX, '\0');
      // With an empty name, readlinkat reads the O_PATH link itself. This reads the very entry
      // just checked, not whatever the name points to now.
      const ssize_t length = ::readlinkat(entry.get(), "", &target[0], target.size());
      // A length of zero is refused, which keeps target[0] below in range. A target that fills the
      // buffer may be cut short, so it fails with ENAMETOOLONG.
      if (length <= 0 || static_cast<size_t>(length) >= target.size())
        return fail(result, shown + " cannot be read as a link", length < 0 ? errno : ENAMETOOLONG);
      target.resize(static_cast<size_t>(length));
      std::deque<std::string> parts = splitPath(target);
      pending.insert(pending.begin(), parts.begin(), parts.end());
      // An absolute target restarts from the root descriptor. A relative one resolves from the
      // folder that holds the link, because the link itself is never pushed.
      if (target[0] == '/') {
        folders.resize(1);
        names.clear();
      }
      entry.reset();
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      // A folder as the last entry fails with EISDIR, so a successful walk always ends on a
      // non-folder.
      if (pending.empty())
        return fail(result, shown + " is a folder", EISDIR);
      // The folder is entered through the descriptor just checked.
      folders.push_back(std::move(entry));
      names.push_back(name);
      continue;
    }
    if (!pending.empty())
      return fail(result, shown + " is not a folder", ENOTDIR);
    names.push_back(name);
    break;
  }
  // This is reached when the names run out before any file is found. For "/", or "/a/.." where "a"
  // is a folder, the entry was moved into folders or never opened, so the result is ENOENT.
  if (!entry.valid())
    return fail(result, path + " names no file", ENOENT);
  // current() now ends with the file's name, since the name was pushed just before the loop ended.
  result.canonical = current();
  result.folder = std::move(folders.back());
  result.file = std::move(entry);
  return true;
}

bool pathOfOpenFile(int fd, std::string& path) {
  std::string text(PATH_MAX, '\0');
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t length = ::readlink(link.c_str(), &text[0], text.size());
  if (length <= 0 || static_cast<size_t>(length) >= text.size())
    return false;
  text.resize(static_cast<size_t>(length));
  static const char kDeleted[] = " (deleted)";
  const size_t suffix = sizeof(kDeleted) - 1;
  // A target that does not start with '/' is not in the file tree, such as "socket:[...]". Such
  // targets, and those ending in " (deleted)", are refused with ENOENT.
  if (text[0] != '/' ||
      (text.size() > suffix && text.compare(text.size() - suffix, suffix, kDeleted) == 0)) {
    errno = ENOENT;
    return false;
  }
  path = std::move(text);
  return true;
}

}  // namespace util
