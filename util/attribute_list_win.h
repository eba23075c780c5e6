// Owner of a process-creation attribute list holding one attribute, for
// CreateProcessW with a STARTUPINFOEXW (EXTENDED_STARTUPINFO_PRESENT).
// Windows only: included by *_win.cpp sources alone.
#ifndef KESTREL_UTIL_ATTRIBUTE_LIST_WIN_H_
#define KESTREL_UTIL_ATTRIBUTE_LIST_WIN_H_

#include <cstddef>
#include <vector>

#include "util/win_support.h"

namespace util {

class AttributeList {
 public:
  AttributeList() = default;
  ~AttributeList();
  AttributeList(const AttributeList&) = delete;
  AttributeList& operator=(const AttributeList&) = delete;

  // Makes the list hold `attribute` (a PROC_THREAD_ATTRIBUTE_* value) with
  // the `size` bytes at `value`, which must outlive the list. False, with
  // GetLastError set, when the system does not take it. Once per list.
  bool set(DWORD_PTR attribute, void* value, size_t size);

  LPPROC_THREAD_ATTRIBUTE_LIST list() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data());
  }

 private:
  std::vector<unsigned char> buffer_;
  bool initialised_ = false;
};

}  // namespace util

#endif  // KESTREL_UTIL_ATTRIBUTE_LIST_WIN_H_
