// The operating-system half of launchProcess: starting a held program file
// with a command line and either waiting for it or letting it go without
// leaving anything behind. Windows: CreateProcessW of the held file's final
// path, which the held file keeps bound to it until the call returns. Linux:
// the held descriptor itself is executed, with the command line split by
// the Windows rules as its argument vector.
#ifndef KESTREL_ACTIONS_PROCESS_START_H_
#define KESTREL_ACTIONS_PROCESS_START_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "trust/code_signature.h"

namespace actions_internal {

class StartedProcess;

// Starts program, the open file of an ExecutableLock that the client asked
// for as requestedPath, with the command line buildCommandLine gives for
// the path started and args, in the folder that holds the program. Each
// platform decides which path that is and how the folder is entered, from
// the held file. On failure errorCode is the system's error code and process
// stays empty. The caller keeps program open until this returns.
bool startProcess(OpenFileRef program,
                  const std::wstring& requestedPath,
                  const std::vector<std::wstring>& args,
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
  // The program's process id; 0 before a start.
  uint32_t id() const;
  // The path of the file that was started; empty before a start.
  const std::wstring& path() const;

  struct State;  // per platform

 private:
  friend bool startProcess(OpenFileRef,
                           const std::wstring&,
                           const std::vector<std::wstring>&,
                           StartedProcess&,
                           uint32_t&);
  std::unique_ptr<State> state_;
};

}  // namespace actions_internal

#endif  // KESTREL_ACTIONS_PROCESS_START_H_
