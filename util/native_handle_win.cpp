/*
 * Both owner kinds give their HANDLE back with CloseHandle.
 */
#include "util/native_handle.h"

#include "util/win_support.h"

namespace util {

void NativeHandleTraits::close(Value handle) {
  CloseHandle(handle);
}

void ProcessHandleTraits::close(Value handle) {
  CloseHandle(handle);
}

}  // namespace util
