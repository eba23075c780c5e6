// Portable code: no operating-system calls here (see process_start.h).
#include "actions/process_launcher.h"

#include <utility>

#include "actions/command_line.h"
#include "actions/executable_lock.h"
#include "actions/process_start.h"
#include "actions/start_check.h"
#include "logging/logger.h"
#include "trust/code_signature.h"
#include "util/path.h"

namespace {

// Every refusal is logged through this one ERROR form; the cause text only has to outlive the
// call, which the temporary strings built at the call sites do, as they last until the end of the
// full expression.
void logRefusal(const std::wstring& path, const wchar_t* cause) {
  kiln::getLogger().logger().error(L"", L"Kestrel Helper: %s was refused: %s", path.c_str(), cause);
}

// Each refusal names its cause, so that the user and an administrator can
// tell what happened; the answer itself stays the plain Fail. Nothing for a
// lock that holds its file.
void logWhyNotHeld(const std::wstring& path, const ExecutableLock& lock) {
  switch (lock.refusal()) {
    case ExecutableLock::Refusal::kNone:
      break;
    case ExecutableLock::Refusal::kMissing:
      logRefusal(path, L"not found");
      break;
    case ExecutableLock::Refusal::kNotRegularFile:
      logRefusal(path, L"not a regular file");
      break;
    case ExecutableLock::Refusal::kOther:
      // The lock's own detail text wins; only when it is empty is the bare numeric error logged
      // instead.
      if (!lock.detail().empty()) {
        logRefusal(path, lock.detail().c_str());
        break;
      }
      kiln::getLogger().logger().error(
          L"",
          L"Kestrel Helper: %s could not be opened and held for the signature check (error %lu)",
          path.c_str(), static_cast<unsigned long>(lock.error()));
      break;
    case ExecutableLock::Refusal::kFileSystem:
      logRefusal(path, (L"on a file system that can change a file's bytes behind the helper (" +
                        lock.detail() + L")")
                           .c_str());
      break;
    case ExecutableLock::Refusal::kTooLarge:
      logRefusal(path, L"a script too large to copy for running");
      break;
    case ExecutableLock::Refusal::kInterpreter:
      logRefusal(path, (L"its interpreter is not safe to run: " + lock.detail()).c_str());
      break;
  }
}

}  // namespace

ProcessLauncher::ProcessLauncher(std::vector<std::wstring> cmdArgs,
                                 std::wstring execPath,
                                 bool waitForFinish)
    : cmdArgs_(std::move(cmdArgs)), execPath_(std::move(execPath)), waitForFinish_(waitForFinish) {}

// checkProgramMayStart fills lock, and that same lock is handed to launchProcess below, so the
// file whose place and signature were checked is the open file that gets started, not one looked
// up again by name.
ActionResult ProcessLauncher::execute() {
  ExecutableLock lock;
  const StartCheck check = checkProgramMayStart(execPath_, cmdArgs_, clientUser_, lock);
  // Only the command-line refusal returns here; the other failed steps log their cause and fall
  // through, and whether anything starts is decided by lock.held() below, so such a step starts
  // nothing only when it leaves the lock empty.
  switch (check.step) {
    case StartCheck::Step::kMayStart:
      break;
    case StartCheck::Step::kCommandLine:
      kiln::getLogger().logger().error(
          L"", L"Kestrel Helper: %s was not started: its command line would start %s instead",
          execPath_.c_str(), check.otherProgram.c_str());
      return ActionResult::refused();
    case StartCheck::Step::kNotHeld:
      logWhyNotHeld(execPath_, lock);
      break;
    case StartCheck::Step::kPlace:
      logRefusal(execPath_, (L"its place is not safe: " + check.placeProblem).c_str());
      break;
    case StartCheck::Step::kSignature:
      logRefusal(execPath_, signatureVerdictText(check.verdict));
      break;
  }
  // A refusal therefore logs two ERROR lines: the specific cause above, then this generic one.
  if (!lock.held()) {
    kiln::getLogger().logger().error(L"",
                                     L"Kestrel Helper: Executable signature validation failed!");
    return ActionResult::refused();
  }

  // With &lock given, launchProcess does not open path again; the answer is then startFailed,
  // started or finished, in that order of tests.
  const LaunchResult launch = launchProcess(execPath_, cmdArgs_, waitForFinish_, &lock);
  if (!launch.started) {
    kiln::getLogger().logger().error(
        L"",
        L"Kestrel Helper: %s failed to launch with following error code = %d and return code = %d",
        execPath_.c_str(), static_cast<int>(launch.errorCode), static_cast<int>(launch.returnCode));
    return ActionResult::startFailed(launch.errorCode);
  }
  if (!waitForFinish_)
    return ActionResult::started();
  return ActionResult::finished(launch.returnCode);
}

LaunchResult launchProcess(const std::wstring& path,
                           const std::vector<std::wstring>& args,
                           bool waitForFinish,
                           ExecutableLock* heldProgram) {
  LaunchResult result;
  ExecutableLock ownLock;
  ExecutableLock* program = heldProgram;
  // Without a lock from the caller, path is held here, and a failure logs its cause the same way
  // execute does.
  if (program == nullptr) {
    ownLock = lockExecutableForLaunch(path);
    program = &ownLock;
    logWhyNotHeld(path, ownLock);
  }
  if (!program->held()) {
    // The unheld lock's error becomes the result's error code, while started stays false.
    result.errorCode = program->error();
    return result;
  }

  actions_internal::StartedProcess process;
  result.started =
      actions_internal::startProcess(program->file(), path, args, process, result.errorCode);
  // A program that waits on its own update must be able to replace its
  // file, so the lock does not outlive the start.
  program->release();
  if (!result.started)
    return result;
  // A successful start clears any code startProcess may have left in errorCode.
  result.errorCode = 0;

  // The audit trail of what the elevated helper ran. The arguments stay out
  // of the log: installers pass keys and passwords in them.
  if (process.path() == path) {
    kiln::getLogger().logger().info(L"Kestrel Helper: started %s as process %lu", path.c_str(),
                                    static_cast<unsigned long>(process.id()));
  } else {
    kiln::getLogger().logger().info(L"Kestrel Helper: started %s (requested as %s) as process %lu",
                                    process.path().c_str(), path.c_str(),
                                    static_cast<unsigned long>(process.id()));
  }
  if (waitForFinish) {
    // Blocks without a time limit; only a waited-for program gets a return code, which otherwise
    // stays 0.
    result.returnCode = process.waitForExit();
    kiln::getLogger().logger().info(L"Kestrel Helper: process %lu (%s) ended with code %d",
                                    static_cast<unsigned long>(process.id()),
                                    process.path().c_str(), static_cast<int>(result.returnCode));
  }
  return result;
}

namespace actions_internal {

// For path C:\a\setup.exe and args /S and x the line is "C:\a\setup.exe" (quoted) followed by " /S
// x " with a trailing blank; an argument holding a blank is not quoted, so it becomes several
// words.
std::wstring buildCommandLine(const std::wstring& path, const std::vector<std::wstring>& args) {
  std::wstring line = L"\"" + path + L"\" ";
  for (const std::wstring& arg : args) {
    line += arg;
    line += L' ';
  }
  return line;
}

std::wstring programNamedBy(const std::wstring& commandLine) {
  const std::vector<std::wstring> words =
      splitWindowsCommandLine(std::wstring(commandLine.c_str()));
  return words.empty() ? std::wstring() : words.front();
}

}  // namespace actions_internal
