// What a PinnedProcess holds; seen only by its own implementation.
#ifndef KESTREL_UTIL_PINNED_PROCESS_STATE_H_
#define KESTREL_UTIL_PINNED_PROCESS_STATE_H_

#include <cstdint>
#include <string>

#include "util/native_handle.h"
#include "util/pinned_process.h"

namespace util {

struct PinnedProcess::State {
  uint32_t pid = 0;
  std::wstring user;
  bool pinned = false;
  // On Linux a pidfd, absent when only the id could be taken.
  ProcessHandle process;
};

}  // namespace util

#endif  // KESTREL_UTIL_PINNED_PROCESS_STATE_H_
