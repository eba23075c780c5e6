// Owners of POSIX descriptors (util::NativeHandle: absent at -1, closed
// with close) and of directory streams (absent at null, closed with
// closedir). Linux only.
#ifndef KESTREL_UTIL_SCOPED_FD_H_
#define KESTREL_UTIL_SCOPED_FD_H_

#include <dirent.h>
#include <unistd.h>

#include "util/native_handle.h"
#include "util/scoped_resource.h"

namespace util {

struct DirTraits {
  using Value = DIR*;
  static Value empty() { return nullptr; }
  static void close(Value dir) { ::closedir(dir); }
};

using ScopedFd = NativeHandle;
using ScopedDir = ScopedResource<DirTraits>;

}  // namespace util

#endif  // KESTREL_UTIL_SCOPED_FD_H_
