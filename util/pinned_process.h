// A process held so that its id cannot come to stand for another process
// while the helper looks at it: a pidfd on Linux, a process HANDLE on
// Windows. Also carries the user the process runs as, as the system reported
// it when the process was pinned.
//
// Move-only; releases what it holds when destroyed. Any thread, one at a
// time. Failures are reported by the results; nothing is logged.
#ifndef KESTREL_UTIL_PINNED_PROCESS_H_
#define KESTREL_UTIL_PINNED_PROCESS_H_

#include <cstdint>
#include <memory>
#include <string>

namespace util {

class PinnedProcess {
 public:
  PinnedProcess();
  ~PinnedProcess();
  PinnedProcess(PinnedProcess&& other) noexcept;
  PinnedProcess& operator=(PinnedProcess&& other) noexcept;
  PinnedProcess(const PinnedProcess&) = delete;
  PinnedProcess& operator=(const PinnedProcess&) = delete;

  bool valid() const;
  uint32_t pid() const;
  // The user the process runs as: the decimal user id on Linux, the text
  // form of the token user's SID on Windows. Empty when unknown.
  const std::wstring& user() const;
  // False when the system could not pin the process itself and only its id
  // was taken (Linux kernels before 6.5 for a socket peer): the id may have
  // been reused in between, so the caller must check more.
  bool pinned() const;
  // True while the process has not ended.
  bool alive() const;

  struct State;  // per platform
  State* state() const { return state_.get(); }
  void reset(std::unique_ptr<State> state);

 private:
  std::unique_ptr<State> state_;
};

// Pins a process by its id: pidfd_open, or OpenProcess. False when there is
// no such process or it cannot be opened.
bool pinProcess(uint32_t pid, PinnedProcess& process);

// The connected end of one of the helper's pipes: a Unix socket descriptor
// on Linux, the client end of a named pipe (a HANDLE) on Windows.
#ifdef _WIN32
using PipeRef = void*;
#else
using PipeRef = int;
#endif

// Pins the process that holds the server side of a connected pipe: the
// process that made the listening socket (SO_PEERPIDFD and SO_PEERCRED) or
// created the named pipe (GetNamedPipeServerProcessId). False when the
// system cannot say or the process is gone.
bool pinPipeServer(PipeRef pipe, PinnedProcess& process);

}  // namespace util

#endif  // KESTREL_UTIL_PINNED_PROCESS_H_
