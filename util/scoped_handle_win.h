// Owner type for Win32 handles. Null and INVALID_HANDLE_VALUE both count as
// absent (kernel calls report failure with one or the other); an absent
// handle is stored as null. Closing keeps the caller's last error intact.
#ifndef KESTREL_UTIL_SCOPED_HANDLE_WIN_H_
#define KESTREL_UTIL_SCOPED_HANDLE_WIN_H_

#include "util/win_support.h"

namespace util {

class ScopedHandle {
 public:
  ScopedHandle() = default;
  explicit ScopedHandle(HANDLE h) { reset(h); }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  ScopedHandle(ScopedHandle&& other) noexcept : handle_(other.release()) {}
  ScopedHandle& operator=(ScopedHandle&& other) noexcept {
    if (this != &other)
      reset(other.release());
    return *this;
  }
  ~ScopedHandle() { reset(); }

  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != nullptr; }
  HANDLE release() {
    HANDLE h = handle_;
    handle_ = nullptr;
    return h;
  }
  void reset(HANDLE h = nullptr) {
    if (handle_ != nullptr) {
      DWORD saved = GetLastError();
      CloseHandle(handle_);
      SetLastError(saved);
    }
    handle_ = (h == INVALID_HANDLE_VALUE) ? nullptr : h;
  }

 private:
  HANDLE handle_ = nullptr;
};

}  // namespace util

#endif  // KESTREL_UTIL_SCOPED_HANDLE_WIN_H_
