// Whether a program may be started for a client: the launcher's steps, in
// its order, as one call that the launcher runs before each start and that
// a client can run to tell why the helper refused a program.
//
// Main thread only; on Windows inside the thread's COM apartment (the
// signature check needs it).
#ifndef KESTREL_ACTIONS_START_CHECK_H_
#define KESTREL_ACTIONS_START_CHECK_H_

#include <string>
#include <vector>

#include "actions/executable_lock.h"
#include "trust/code_signature.h"

struct StartCheck {
  enum class Step {
    kMayStart,     // every step passed; the lock holds the checked file
    kCommandLine,  // the command line would start otherProgram instead
    kNotHeld,      // the file could not be held: the lock's refusal() says why
    kPlace,        // others could change its folders: placeProblem says how
    kSignature,    // its signature is not trusted: verdict says how
  };
  Step step = Step::kMayStart;
  std::wstring otherProgram;
  std::wstring placeProblem;
  SignatureVerdict verdict = SignatureVerdict::kTrusted;
};

// Runs the steps for path started with args on behalf of a client running
// as clientUser (see checkProgramPlace): the command line names path; the
// file is held open (lockExecutableForLaunch); its place is safe; the held
// file's signature is trusted. Stops at the first step that fails, and then
// leaves lock released. Logs nothing: the caller says what it means.
StartCheck checkProgramMayStart(const std::wstring& path,
                                const std::vector<std::wstring>& args,
                                const std::wstring& clientUser,
                                ExecutableLock& lock);

#endif  // KESTREL_ACTIONS_START_CHECK_H_
