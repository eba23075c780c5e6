// Owners of POSIX descriptors (absent at -1, closed with close) and of
// directory streams (absent at null, closed with closedir). Linux only.
#ifndef KESTREL_UTIL_SCOPED_FD_H_
#define KESTREL_UTIL_SCOPED_FD_H_

#include <dirent.h>
#include <unistd.h>

#include "util/scoped_resource.h"

namespace util {

struct FdTraits {
  using Value = int;
  static Value empty() { return -1; }
  static void close(Value fd) { ::close(fd); }
};

struct DirTraits {
  using Value = DIR*;
  static Value empty() { return nullptr; }
  static void close(Value dir) { ::closedir(dir); }
};

using ScopedFd = ScopedResource<FdTraits>;
using ScopedDir = ScopedResource<DirTraits>;

}  // namespace util

#endif  // KESTREL_UTIL_SCOPED_FD_H_
