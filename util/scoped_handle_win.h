// Owners of Win32 handles and of the memory and modules the system hands
// out. Windows only: included by *_win.cpp sources alone.
//
// Kernel calls report failure with one of two values, and which one is in
// the owner's type:
//   ScopedFileHandle    INVALID_HANDLE_VALUE: CreateFileW, CreateNamedPipeW,
//                       CreateToolhelp32Snapshot (util::NativeHandle, the
//                       owner portable code knows);
//   ScopedKernelHandle  null: OpenProcess, OpenProcessToken, CreateMutexW,
//                       OpenMutexW, CreateEventW, CreateThread,
//                       DuplicateHandle, the handles of PROCESS_INFORMATION.
// Each closes with CloseHandle; a held handle of the other kind's empty
// value would be closed too, so pick the owner by the call that made it.
#ifndef KESTREL_UTIL_SCOPED_HANDLE_WIN_H_
#define KESTREL_UTIL_SCOPED_HANDLE_WIN_H_

#include "util/native_handle.h"
#include "util/scoped_resource.h"
#include "util/win_support.h"

namespace util {

struct KernelHandleTraits {
  using Value = HANDLE;
  static Value empty() { return nullptr; }
  static void close(Value handle) { CloseHandle(handle); }
};

// FindFirstFileW: INVALID_HANDLE_VALUE on failure, closed with FindClose.
struct FindHandleTraits {
  using Value = HANDLE;
  static Value empty() { return INVALID_HANDLE_VALUE; }
  static void close(Value find) { FindClose(find); }
};

// Memory the system allocates for the caller with LocalAlloc
// (ConvertSidToStringSidW, GetSecurityInfo, CommandLineToArgvW), typed as
// the call hands it out.
template <typename Pointer>
struct LocalMemoryTraits {
  using Value = Pointer;
  static Value empty() { return nullptr; }
  static void close(Value memory) { LocalFree(memory); }
};

struct LibraryTraits {
  using Value = HMODULE;
  static Value empty() { return nullptr; }
  static void close(Value module) { FreeLibrary(module); }
};

using ScopedFileHandle = NativeHandle;
using ScopedKernelHandle = ScopedResource<KernelHandleTraits>;
using ScopedFindHandle = ScopedResource<FindHandleTraits>;
template <typename Pointer = HLOCAL>
using ScopedLocalMemory = ScopedResource<LocalMemoryTraits<Pointer>>;
using ScopedLibrary = ScopedResource<LibraryTraits>;

}  // namespace util

#endif  // KESTREL_UTIL_SCOPED_HANDLE_WIN_H_
