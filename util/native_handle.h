// The owners of what the system hands out for an open file or a process,
// declared without system headers so that portable code can hold them.
//
// NativeHandle is the one owner of an open file, pipe, socket or folder: a descriptor on Linux
// (absent at -1, closed with close), a HANDLE on Windows (absent at INVALID_HANDLE_VALUE, what
// CreateFileW and CreateNamedPipeW give on failure; closed with CloseHandle). The platform files
// know the same owner as util::ScopedFd (util/scoped_fd.h) and util::ScopedFileHandle
// (util/scoped_handle_win.h).
#ifndef KESTREL_UTIL_NATIVE_HANDLE_H_
#define KESTREL_UTIL_NATIVE_HANDLE_H_

#include <cstdint>

#include "util/scoped_resource.h"

namespace util {

struct NativeHandleTraits {
#ifdef _WIN32
  using Value = void*;  // HANDLE
  static Value empty() {
    return reinterpret_cast<Value>(static_cast<intptr_t>(-1));
  }
#else
  using Value = int;
  static Value empty() {
    return -1;
  }
#endif
  static void close(Value handle);
};

using NativeHandle = ScopedResource<NativeHandleTraits>;

// A handle that pins a process: a pidfd on Linux (absent at -1), a process
// HANDLE on Windows (absent at null, what OpenProcess gives on failure).
struct ProcessHandleTraits {
#ifdef _WIN32
  using Value = void*;  // HANDLE
  static Value empty() {
    return nullptr;
  }
#else
  using Value = int;
  static Value empty() {
    return -1;
  }
#endif
  static void close(Value handle);
};

using ProcessHandle = ScopedResource<ProcessHandleTraits>;

}  // namespace util

#endif  // KESTREL_UTIL_NATIVE_HANDLE_H_
