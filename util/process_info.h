// What the running process knows about itself. No state; callable from any
// thread.
#ifndef KESTREL_UTIL_PROCESS_INFO_H_
#define KESTREL_UTIL_PROCESS_INFO_H_

#include <cstdint>
#include <string>

namespace util {

uint32_t currentProcessId();
// The running program's own file (GetModuleFileNameW of the program on
// Windows, /proc/self/exe on Linux); empty when the system does not say.
std::wstring ownProgramPath();

}  // namespace util

#endif  // KESTREL_UTIL_PROCESS_INFO_H_
