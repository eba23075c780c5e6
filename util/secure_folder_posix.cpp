// Linux: folders are opened with O_DIRECTORY | O_NOFOLLOW and judged by
// fstat of that descriptor, and a repair is an fchmod of the same
// descriptor, so a name swapped for a link or another folder after the
// check is never the one used or changed.
#include "util/secure_folder.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/path.h"
#include "util/scoped_fd.h"
#include "util/secure_folder_posix.h"
#include "util/text.h"

namespace util {

namespace {

constexpr char kProtectedParent[] = "/var/log";
constexpr char kProtectedName[] = "kestrel";
constexpr mode_t kOthersWrite = S_IWGRP | S_IWOTH;

std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/')
    path.pop_back();
  return path;
}

std::string systemText(int error) {
  return std::strerror(error);
}

// Opens, creating with `mode` when missing, and judges the folder `name`
// in the open folder `parent`. The descriptor is kept only when the folder
// may be used, after a repair where one is needed.
ScopedFd openSecureFolderAt(int parent,
                            const std::string& name,
                            const std::string& shownAs,
                            mode_t mode,
                            std::string& reason) {
  if (::mkdirat(parent, name.c_str(), mode) != 0 && errno != EEXIST) {
    reason = "cannot create " + shownAs + ": " + systemText(errno);
    return ScopedFd();
  }
  ScopedFd folder(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.valid()) {
    reason = shownAs + " is not a folder: " + systemText(errno);
    return folder;
  }
  struct stat st;
  if (::fstat(folder.get(), &st) != 0) {
    reason = "cannot examine " + shownAs + ": " + systemText(errno);
    return ScopedFd();
  }
  const mode_t closed = (mode & 077) != 0 ? kOthersWrite : 077;
  FolderFacts facts = folderFactsFromStat(st.st_mode, st.st_uid, ::geteuid());
  facts.othersMayWrite = (st.st_mode & closed) != 0;
  switch (judgeFolder(facts)) {
    case FolderVerdict::kUse:
      return folder;
    case FolderVerdict::kRepair:
      // Ours, made under another umask or opened up by hand: close it. The
      // sticky bit goes too, it only matters in a folder others may write.
      if (::fchmod(folder.get(), st.st_mode & 07777 & ~(closed | S_ISVTX)) != 0) {
        reason = "cannot close " + shownAs + " to other users: " + systemText(errno);
        return ScopedFd();
      }
      return folder;
    case FolderVerdict::kRefuse:
      break;
  }
  reason = shownAs + " belongs to user " + std::to_string(st.st_uid) + ", not to user " +
           std::to_string(::geteuid());
  return ScopedFd();
}

}  // namespace

FolderFacts folderFactsFromStat(uint32_t mode, uint32_t owner, uint32_t user) {
  FolderFacts facts;
  facts.isFolder = S_ISDIR(static_cast<mode_t>(mode));
  facts.ownedByHelper = owner == user;
  facts.othersMayWrite = (mode & kOthersWrite) != 0;
  return facts;
}

ScopedFd openSecureFolder(const std::string& path, mode_t mode, std::string& reason) {
  if (path.empty() || path[0] != '/') {
    reason = "not an absolute path: " + path;
    return ScopedFd();
  }
  const std::string native = withoutTrailingSlashes(path);
  if (native == "/") {
    reason = "/ is not a folder of its own";
    return ScopedFd();
  }
  const size_t slash = native.rfind('/');
  const std::string parentPath = slash == 0 ? std::string("/") : native.substr(0, slash);
  ScopedFd parent(::open(parentPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent.valid()) {
    reason = "cannot open " + parentPath + ": " + systemText(errno);
    return parent;
  }
  return openSecureFolderAt(parent.get(), native.substr(slash + 1), native, mode, reason);
}

bool makeSecureFolder(const std::wstring& path, bool privateToUser, std::string& reason) {
  std::string native;
  if (!toUtf8(path, native)) {
    reason = "the path cannot be converted";
    return false;
  }
  return openSecureFolder(native, privateToUser ? 0700 : 0755, reason).valid();
}

std::wstring protectedTempFolder() {
  std::wstring folder;
  fromUtf8(std::string(kProtectedParent) + "/" + kProtectedName + "/", folder);
  return folder;
}

bool helperMovesTempFolder(const std::wstring& temp) {
  if (::geteuid() != 0)
    return false;
  // A temporary folder of root's that nobody else may write is honoured
  // (a private TMPDIR); the shared /tmp, sticky or not, is not.
  std::string native;
  if (!toUtf8(temp, native) || native.empty())
    return true;
  ScopedFd folder(::open(withoutTrailingSlashes(native).c_str(),
                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  return !folder.valid() || ::fstat(folder.get(), &st) != 0 ||
         judgeFolder(folderFactsFromStat(st.st_mode, st.st_uid, 0)) != FolderVerdict::kUse;
}

bool helperTempPath(std::wstring& out, std::string& reason) {
  std::wstring temp;
  if (!getTempPath(temp))
    return false;
  if (!helperMovesTempFolder(temp)) {
    out = temp;
    return true;
  }
  ScopedFd parent(::open(kProtectedParent, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent.valid()) {
    reason = std::string("cannot open ") + kProtectedParent + ": " + systemText(errno);
    return false;
  }
  if (!openSecureFolderAt(parent.get(), kProtectedName,
                          std::string(kProtectedParent) + "/" + kProtectedName, 0755, reason)
           .valid()) {
    return false;
  }
  out = protectedTempFolder();
  return true;
}

}  // namespace util
