// Linux: opening files that a user must not be able to redirect or change
// under us, for a process that runs as root and is handed paths by others.
//
// - openWithoutMagicLinks opens a path without following the /proc magic
//   links (/proc/PID/root, /proc/PID/fd/N, /proc/PID/cwd): through them a
//   user reaches files in a mount namespace of their own, where they may
//   have mounted anything over anything.
// - fileSystemOf names the file system an open file lives on and says
//   whether its bytes are the kernel's to keep still: a local kernel file
//   system, not an overlay (whose lower file nothing of ours holds), FUSE (a
//   user's process serves the bytes) or a network file system.
// - walkSafePath follows a path from "/" one entry at a time and checks
//   that only the allowed owners can change any entry on the way.
//
// No state; any thread. Nothing is logged: the results say what failed.
#ifndef KESTREL_UTIL_SAFE_PATH_POSIX_H_
#define KESTREL_UTIL_SAFE_PATH_POSIX_H_

#include <sys/types.h>

#include <string>
#include <vector>

#include "util/scoped_fd.h"

namespace util {

// open(path, flags) that refuses to pass through a /proc magic link
// (openat2 with RESOLVE_NO_MAGICLINKS; ELOOP when the path needs one).
// Where the kernel has no openat2, a path under /proc is refused the same
// way. -1 with errno set on failure.
int openWithoutMagicLinks(const std::string& path, int flags);

struct FileSystemKind {
  bool keepsBytesStill = false;
  // "ext4", "overlay", "fuse", ... or "type 0x..." for one we do not know.
  std::string name;
};
// False when fstatfs fails (errno set).
bool fileSystemOf(int fd, FileSystemKind& kind);
// The name a file system type number is known by, and whether it is on the
// allow-list; what fileSystemOf uses.
FileSystemKind fileSystemKind(unsigned long type);

struct SafePathRule {
  // Who may own each entry: every folder on the way, every symbolic link
  // followed, the file itself. Empty: anyone (then only the walk itself,
  // and what it opens, is of use).
  std::vector<uid_t> owners;
  // Whether a folder, or the file, may be writable by its group or by
  // others. A folder with the sticky bit (/tmp) always may: there nobody
  // but an entry's owner can rename or remove it.
  bool groupOrOthersMayWrite = false;
};

struct SafePath {
  std::string canonical;  // the path walked, with every link resolved
  ScopedFd folder;        // O_PATH descriptor of the folder that holds it
  ScopedFd file;          // O_PATH descriptor of the entry itself
  std::string problem;    // why the walk failed, for a log line
};

// Walks the absolute path from "/", following symbolic links by their text
// (so a /proc magic link leads where its text says in our own namespace,
// never into another), and checks every folder, every link and the final
// entry against rule. False, with result.problem and errno set, when a
// check fails or an entry cannot be had. The descriptors are of the very
// entries checked.
bool walkSafePath(const std::string& path, const SafePathRule& rule, SafePath& result);

// The path the kernel gives for an open descriptor (/proc/self/fd/N); false
// for a file that has been deleted or is not in our file tree (a memfd, a
// socket), with errno set.
bool pathOfOpenFile(int fd, std::string& path);

}  // namespace util

#endif  // KESTREL_UTIL_SAFE_PATH_POSIX_H_
