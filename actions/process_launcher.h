// The "createProcess" action: starts a program the client names, after its
// code signature has been checked, and reports how that went.
//
// The started program runs with the helper's own rights (administrator on
// Windows). Main thread only; on Windows inside the thread's COM apartment,
// which the output documents need. A waiting execute blocks until the
// program ends, however long that takes.
#ifndef KESTREL_ACTIONS_PROCESS_LAUNCHER_H_
#define KESTREL_ACTIONS_PROCESS_LAUNCHER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "actions/elevated_action_base.h"

class ActionFactory;
class ExecutableLock;

class ProcessLauncher : public ElevatedActionBase {
 public:
  // Answers started(), or finished() with the exit code when it waited, or
  // startFailed() with the system's error when the start itself failed.
  //
  // Nothing is started, and the answer is refused(), when the
  // command line would name another program than execPath (a path with a
  // double quote in it), when the file cannot be held open for the check
  // and the start (see ExecutableLock), when others than the administrator
  // and the client's user could change its folders (checkProgramPlace), or
  // when the held file's signature is not trusted. Each logs an ERROR line
  // saying why.
  ActionResult execute() override;

  const std::vector<std::wstring>& cmdArgs() const { return cmdArgs_; }
  const std::wstring& execPath() const { return execPath_; }
  bool waitForFinish() const { return waitForFinish_; }
  // Whose folders, besides the administrator's, the program may lie in
  // (see checkProgramPlace).
  const std::wstring& clientUser() const { return clientUser_; }

 private:
  friend class ActionFactory;
  ProcessLauncher(std::vector<std::wstring> cmdArgs, std::wstring execPath, bool waitForFinish);

  std::vector<std::wstring> cmdArgs_;
  std::wstring execPath_;
  bool waitForFinish_;
  std::wstring clientUser_;
};

// What launchProcess did.
struct LaunchResult {
  bool started = false;
  // 0 when the program started, else the system's error code (GetLastError,
  // errno).
  uint32_t errorCode = 0;
  // The exit code of a program that was waited for (on Linux 128 + N for
  // one ended by signal N); 0 otherwise.
  uint32_t returnCode = 0;
};

// Starts path with the command line
//   "path" arg1 arg2 ... argN<blank>
// (arguments neither quoted nor escaped, each followed by one blank) in the
// folder that holds path, with the helper's environment and no handle or
// descriptor of the helper. With waitForFinish it blocks until the program
// ends; otherwise nothing of the program is kept (on Linux it is reaped in
// the background).
//
// The file started is the one heldProgram holds, which must hold path (if it
// holds nothing, nothing is started and the error code is its error());
// without a lock, launchProcess holds path itself for the start. The lock is
// released as soon as the start has been tried, before any wait.
LaunchResult launchProcess(const std::wstring& path,
                           const std::vector<std::wstring>& args,
                           bool waitForFinish,
                           ExecutableLock* heldProgram = nullptr);

namespace actions_internal {

std::wstring buildCommandLine(const std::wstring& path, const std::vector<std::wstring>& args);

// The program a command line names: its first word by the Windows rules, as
// CreateProcessW reads it (up to the first NUL); empty for an empty line.
std::wstring programNamedBy(const std::wstring& commandLine);

}  // namespace actions_internal

#endif  // KESTREL_ACTIONS_PROCESS_LAUNCHER_H_
