// The operating-system half of launchProcess: starting a program from a
// command line and either waiting for it or letting it go without leaving
// anything behind. Windows: CreateProcessW. Linux: posix_spawn of the
// program the command line names, split by the Windows rules.
#ifndef KESTREL_ACTIONS_PROCESS_START_H_
#define KESTREL_ACTIONS_PROCESS_START_H_

#include <cstdint>
#include <memory>
#include <string>

namespace actions_internal {

class StartedProcess;

// Starts the program with the helper's environment in workingDirectory. On
// failure errorCode is the system's error code and process stays empty.
bool startProcess(const std::wstring& commandLine,
                  const std::wstring& workingDirectory,
                  StartedProcess& process,
                  uint32_t& errorCode);

// A program startProcess started. Destroying it lets go of the program: its
// handles are closed (Windows), or, unless it was waited for, a background
// thread reaps it once it ends (Linux), so no zombie is left.
class StartedProcess {
 public:
  StartedProcess();
  ~StartedProcess();
  StartedProcess(const StartedProcess&) = delete;
  StartedProcess& operator=(const StartedProcess&) = delete;

  // Blocks until the program ends and returns its exit code: on Linux 128 +
  // N when signal N ended it. 0 when the code cannot be read.
  uint32_t waitForExit();

  struct State;  // per platform

 private:
  friend bool startProcess(const std::wstring&, const std::wstring&, StartedProcess&, uint32_t&);
  std::unique_ptr<State> state_;
};

// The calling thread's last system error (GetLastError, errno); on Linux
// ENOENT when there is none. clearSystemError resets it, so that a failure
// that sets none does not report an older one.
uint32_t lastSystemError();
void clearSystemError();

}  // namespace actions_internal

#endif  // KESTREL_ACTIONS_PROCESS_START_H_
