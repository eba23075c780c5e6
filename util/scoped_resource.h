// The one owner type of the project. Each kind of system resource is a
// ScopedResource over a small traits struct that names its raw type, the
// value that stands for "nothing held", and how to give it back:
//
//   struct DirTraits {
//     using Value = DIR*;
//     static Value empty() { return nullptr; }
//     static void close(Value dir) { ::closedir(dir); }
//   };
//   using ScopedDir = ScopedResource<DirTraits>;
//
// An owner closes what it holds exactly once: when it is destroyed, reset or
// handed to a call through receive(). It is moved, never copied, and never
// converts to the raw value by itself. Closing keeps errno and, on Windows,
// the thread's last error, so a caller can still read the error of the call
// that failed after the owners on its way out have closed their resources.
// One thread at a time per owner.
//
// An open file, pipe, socket or folder has one owner on both targets,
// util::NativeHandle (util/native_handle.h). The other traits live beside
// the system headers they need: util/scoped_fd.h,
// util/scoped_spawn_posix.h and util/scoped_openssl_posix.h on Linux,
// util/scoped_handle_win.h and util/scoped_crypt_win.h on Windows,
// util/scoped_stdio_file.h on both.
#ifndef KESTREL_UTIL_SCOPED_RESOURCE_H_
#define KESTREL_UTIL_SCOPED_RESOURCE_H_

#include "util/last_error.h"

namespace util {

template <typename Traits>
class ScopedResource {
 public:
  using Value = typename Traits::Value;

  ScopedResource() = default;
  explicit ScopedResource(Value value) : value_(value) {}
  ScopedResource(const ScopedResource&) = delete;
  ScopedResource& operator=(const ScopedResource&) = delete;
  ScopedResource(ScopedResource&& other) noexcept : value_(other.release()) {}
  ScopedResource& operator=(ScopedResource&& other) noexcept {
    if (this != &other)
      reset(other.release());
    return *this;
  }
  ~ScopedResource() { reset(); }

  Value get() const { return value_; }
  bool valid() const { return value_ != Traits::empty(); }

  // Gives up ownership without closing; the owner is empty afterwards.
  Value release() {
    Value value = value_;
    value_ = Traits::empty();
    return value;
  }

  // Closes what is held, if anything, and holds value instead.
  void reset(Value value = Traits::empty()) {
    Value old = value_;
    value_ = value;
    if (old != Traits::empty()) {
      KeepLastError keep;
      Traits::close(old);
    }
  }

  // For a call that hands out a new resource through an out parameter:
  // closes what is held and returns where the call is to write. Whatever the
  // call leaves there is owned from then on, so a call that may write a
  // value on failure needs release() on that path.
  Value* receive() {
    reset();
    return &value_;
  }

 private:
  Value value_ = Traits::empty();
};

}  // namespace util

#endif  // KESTREL_UTIL_SCOPED_RESOURCE_H_
