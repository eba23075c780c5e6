// The stack canary of every Windows program of the tree (GCC's
// -fstack-protector-strong), in place of MinGW's libssp.
//
// libssp fills its canary with CryptGenRandom from a constructor. That
// loads the crypto provider's DLLs before wmain has limited where DLLs are
// looked for (util/system_library_win.h), so in a helper started elevated from
// a folder a user can write, a DLL planted there could be loaded; in a DLL
// it loads them under the loader lock. Here the canary is filled the way
// MSVC fills its /GS cookie, from what kernel32, loaded with every process,
// and the processor give: the time, the performance counter, the process
// and thread ids, the tick count, the time-stamp counter and a stack
// address (randomised with the address space). A failed check ends the
// process at once with STATUS_STACK_BUFFER_OVERRUN, running nothing of the
// process's own. Built without the stack protector: the constructor
// changes the canary, so it must not check it on return.
#include <x86intrin.h>

#include <cstdint>

#include "util/win_support.h"

extern "C" {

// What code compiled with -fstack-protector reads; nonzero before the
// constructor runs, so that functions called earlier still check a value.
uintptr_t __stack_chk_guard = static_cast<uintptr_t>(0x2f8b7c5dU);

// Names this code in the programs it is linked into, so that
// scripts/check_windows_binary.sh can tell that they carry the canary
// check: this file is only linked in where protected code refers to it.
extern const char kKestrelStackGuard[];
const char kKestrelStackGuard[] = "kestrel stack guard: canary from kernel32, not libssp";

__attribute__((noreturn)) void __stack_chk_fail(void) {
  constexpr UINT kStackBufferOverrun = 0xC0000409;
  TerminateProcess(GetCurrentProcess(), kStackBufferOverrun);
  __builtin_trap();
}

}  // extern "C"

namespace {

uint64_t mix(uint64_t value) {
  // splitmix64's finaliser: every input bit reaches every output bit.
  value ^= value >> 30;
  value *= 0xbf58476d1ce4e5b9ULL;
  value ^= value >> 27;
  value *= 0x94d049bb133111ebULL;
  value ^= value >> 31;
  return value;
}

// Before every other constructor of the program (101 is the first priority
// open to programs).
__attribute__((constructor(101))) void setUpStackGuard() {
  LARGE_INTEGER counter = {};
  QueryPerformanceCounter(&counter);
  FILETIME now = {};
  GetSystemTimeAsFileTime(&now);
  uint64_t value = mix(static_cast<uint64_t>(counter.QuadPart));
  value = mix(value ^ ((static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime));
  value =
      mix(value ^ ((static_cast<uint64_t>(GetCurrentProcessId()) << 32) | GetCurrentThreadId()));
  value = mix(value ^ GetTickCount() ^ __rdtsc());
  value = mix(value ^ reinterpret_cast<uintptr_t>(&counter));
  const uintptr_t guard = static_cast<uintptr_t>(value ^ (value >> 32));
  if (guard != 0)
    __stack_chk_guard = guard;
}

}  // namespace
