/*
 * Both owner kinds close their descriptor with close.
 */
#include "util/native_handle.h"

#include <unistd.h>

namespace util {

void NativeHandleTraits::close(Value handle) {
  ::close(handle);
}

void ProcessHandleTraits::close(Value handle) {
  ::close(handle);
}

}  // namespace util
