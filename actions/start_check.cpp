// Portable code: no operating-system calls here.
#include "actions/start_check.h"

#include "actions/process_launcher.h"
#include "actions/program_place.h"

StartCheck checkProgramMayStart(const std::wstring& path,
                                const std::vector<std::wstring>& args,
                                const std::wstring& clientUser,
                                ExecutableLock& lock) {
  StartCheck check;
  lock.release();
  // A double quote in the path would end the quoted program name early, and
  // the system would start another file than the one checked.
  const std::wstring program =
      actions_internal::programNamedBy(actions_internal::buildCommandLine(path, args));
  if (program != path) {
    check.step = StartCheck::Step::kCommandLine;
    check.otherProgram = program;
    return check;
  }
  // Held from before the check until the start, so that the file checked is
  // the file started. A file that cannot be held is neither checked nor
  // started.
  lock = lockExecutableForLaunch(path);
  if (!lock.held()) {
    check.step = StartCheck::Step::kNotHeld;
    return check;
  }
  if (!checkProgramPlace(lock, clientUser, check.placeProblem)) {
    check.step = StartCheck::Step::kPlace;
    lock.release();
    return check;
  }
  check.verdict = checkSignedFile(lock.file(), path);
  if (check.verdict != SignatureVerdict::kTrusted) {
    check.step = StartCheck::Step::kSignature;
    lock.release();
  }
  return check;
}
