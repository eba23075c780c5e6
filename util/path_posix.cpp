// Linux stand-ins for the shell path functions: the same rules as on
// Windows, with "/" as the separator.
#include "util/path.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>

#include "util/secure_folder.h"
#include "util/text.h"

namespace util {

const wchar_t kPathSeparator = L'/';

namespace {

// Paths reach the system as UTF-8, and text that does not convert fails the calling function.
bool toNative(const std::wstring& path, std::string& out) {
  return toUtf8(path, out);
}

// Offset of the extension's "." in the last component, or npos. As with
// PathFindExtensionW, a blank after the dot means there is no extension.
size_t findExtension(const std::wstring& path) {
  // The last dot wins, but a later slash or blank cancels it: "a/b.tar.gz" gives the offset of
  // ".gz", while "a.b/c" and "a.b c" give npos.
  size_t dot = std::wstring::npos;
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == L'/' || path[i] == L' ')
      dot = std::wstring::npos;
    else if (path[i] == L'.')
      dot = i;
  }
  return dot;
}

bool removeLastComponent(std::wstring& path) {
  if (path.empty())
    return false;
  // spec ends at the last slash after the root; with no such slash it stays at start, so "/x"
  // becomes "/", "x" becomes empty and "/a/" becomes "/a".
  size_t start = (path[0] == L'/') ? 1 : 0;  // the root stays
  size_t spec = start;
  for (size_t i = start; i < path.size(); ++i) {
    if (path[i] == L'/')
      spec = i;
  }
  // Only a bare "/" gets here; it is left as it is.
  if (spec >= path.size())
    return false;
  path.resize(spec);
  return true;
}

}  // namespace

bool fileExists(const std::wstring& path) {
  std::string native;
  struct stat st;
  return toNative(path, native) && stat(native.c_str(), &st) == 0;
}

bool isDirectory(const std::wstring& path) {
  std::string native;
  struct stat st;
  return toNative(path, native) && stat(native.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int createDirectoryTree(const std::wstring& path) {
  std::string native;
  if (!toNative(path, native) || native.empty())
    return ENOENT;
  struct stat st;
  // An existing path is reported with the path.h codes before any mkdir is tried.
  if (stat(native.c_str(), &st) == 0)
    return S_ISDIR(st.st_mode) ? kErrorAlreadyExists : kErrorFileExists;
  // Create each missing parent, then the folder itself. The mode is given in
  // full: whatever the umask, no folder made here is writable by others.
  for (size_t pos = native.find('/', 1); pos != std::string::npos;
       pos = native.find('/', pos + 1)) {
    std::string parent = native.substr(0, pos);
    // EEXIST on a parent is passed over even when a file sits there; the next mkdir then fails
    // with ENOTDIR.
    if (mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST)
      return errno;
  }
  if (mkdir(native.c_str(), 0755) != 0) {
    int err = errno;
    // A path created by someone else between the stat and this mkdir is reported as already there,
    // not as an error.
    if (err == EEXIST && stat(native.c_str(), &st) == 0)
      return S_ISDIR(st.st_mode) ? kErrorAlreadyExists : kErrorFileExists;
    return err;
  }
  return 0;
}

bool getTempPath(std::wstring& out) {
  // A non-empty processTempFolder result comes before TMPDIR and /tmp.
  const std::wstring chosen = processTempFolder();
  if (!chosen.empty()) {
    out = chosen;
    return true;
  }
  const char* dir = getenv("TMPDIR");
  // A TMPDIR that is unset, empty or relative is ignored. The result always ends in "/".
  std::string native = (dir != nullptr && dir[0] == '/') ? dir : "/tmp";
  if (native.back() != '/')
    native += '/';
  return fromUtf8(native, out);
}

bool getTempFolder(std::wstring& out) {
  std::wstring path;
  // Unlike getTempPath, a path longer than kMaxPath - 1 fails here, which keeps it within the
  // fixed-buffer limit of path.h.
  if (!getTempPath(path) || path.size() > kMaxPath - 1)
    return false;
  out.swap(path);
  return true;
}

bool appendPath(std::wstring& path, const std::wstring& more) {
  if (path.size() >= kMaxPath)
    return false;
  // Leading slashes of more are dropped, so "a" plus "/etc" gives "a/etc". A more made only of
  // slashes leaves path as it was.
  size_t skip = more.find_first_not_of(L'/');
  std::wstring tail = (skip == std::wstring::npos) ? std::wstring() : more.substr(skip);
  std::wstring result = path;
  if (!result.empty() && result.back() != L'/' && !tail.empty())
    result += L'/';
  result += tail;
  // The joined result must still fit below kMaxPath.
  if (result.size() >= kMaxPath)
    return false;
  path.swap(result);
  return true;
}

bool removeExtension(std::wstring& path) {
  if (path.size() >= kMaxPath)
    return false;
  size_t dot = findExtension(path);
  if (dot != std::wstring::npos)
    path.resize(dot);
  return true;
}

bool addExtension(std::wstring& path, const std::wstring& extension) {
  // A path that already has an extension is refused, not extended.
  if (path.size() >= kMaxPath || findExtension(path) != std::wstring::npos)
    return false;
  // As PathAddExtensionW does, a missing extension means ".exe".
  const std::wstring& ext = extension.empty() ? L".exe" : extension;
  if (path.size() + ext.size() >= kMaxPath)
    return false;
  path += ext;
  return true;
}

bool renameExtension(std::wstring& path, const std::wstring& extension) {
  if (path.size() >= kMaxPath)
    return false;
  size_t dot = findExtension(path);
  // With no extension, the new one is simply appended: "a" with ".txt" gives "a.txt".
  size_t keep = (dot == std::wstring::npos) ? path.size() : dot;
  if (keep + extension.size() >= kMaxPath)
    return false;
  path.resize(keep);
  path += extension;
  return true;
}

bool removeFileSpec(std::wstring& path) {
  if (path.size() >= kMaxPath)
    return false;
  return removeLastComponent(path);
}

// No kMaxPath limit applies here, unlike removeFileSpec.
bool stripFileName(std::wstring& path) {
  return removeLastComponent(path);
}

std::wstring fileNameOf(const std::wstring& path) {
  // A trailing slash yields an empty name.
  size_t slash = path.find_last_of(L'/');
  return (slash == std::wstring::npos) ? path : path.substr(slash + 1);
}

}  // namespace util
