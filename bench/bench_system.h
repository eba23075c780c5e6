// What the request benchmark needs from the system beyond the project's own
// layers: counting how often another process's threads woke up, and timing
// a command run to its end.
#ifndef KESTREL_BENCH_BENCH_SYSTEM_H_
#define KESTREL_BENCH_BENCH_SYSTEM_H_

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

// The kernel's count of context switches, voluntary and not, summed over
// every thread of the process, which is found by the system's process id and
// a text its command line contains (under Wine the Windows id is not the
// kernel's, so the text finds it); `threads` is how many threads it has.
// False when the process or its counts cannot be read.
bool countContextSwitches(uint32_t processId,
                          const std::wstring& commandLineText,
                          uint64_t& count,
                          int& threads);

// Runs the program with the arguments, output discarded, and waits for it.
// False when it could not be started or did not exit with 0. Linux only;
// elsewhere false.
bool runQuietly(const std::string& program, const std::vector<std::string>& args);

}  // namespace bench

#endif  // KESTREL_BENCH_BENCH_SYSTEM_H_
