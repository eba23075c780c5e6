// What a PinnedProcess holds; seen only by its own implementation.
#ifndef KESTREL_UTIL_PINNED_PROCESS_STATE_H_
#define KESTREL_UTIL_PINNED_PROCESS_STATE_H_

#include <cstdint>
#include <string>

#include "util/pinned_process.h"
#ifdef _WIN32
#include "util/scoped_handle_win.h"
#else
#include "util/scoped_fd.h"
#endif

namespace util {

struct PinnedProcess::State {
  uint32_t pid = 0;
  std::wstring user;
  bool pinned = false;
#ifdef _WIN32
  ScopedKernelHandle process;
#else
  ScopedFd pidfd;  // absent when only the id could be taken
#endif
};

}  // namespace util

#endif  // KESTREL_UTIL_PINNED_PROCESS_STATE_H_
