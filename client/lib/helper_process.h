// Starting the helper and waiting for it to end.
//
// The helper is started with the single argument --pipename=NAME: on
// Windows with CreateProcessW, or with ShellExecuteExW and the "runas" verb
// when elevation is asked for; on Linux with posix_spawn, or through pkexec.
// It inherits the client's environment (pkexec replaces it with a minimal
// one) and its standard handles, except that HelperLaunch::outputToStderr
// gives it the client's standard error for its standard output. On Linux
// a program the helper starts inherits the helper's; on Windows the helper
// passes none on explicitly (Wine still gives a console program the
// helper's). A helper started elevated on Windows gets none of the
// client's.
//
// A HelperProcess owns the started process: destroying it ends a helper
// that is still running and reaps it, so no zombie and no handle is left
// behind. A helper that runs with more rights than the client (started
// elevated) may refuse to be ended; it is then left to finish on its own.
// One thread at a time.
#ifndef KESTREL_CLIENT_LIB_HELPER_PROCESS_H_
#define KESTREL_CLIENT_LIB_HELPER_PROCESS_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kestrel_client {

class HelperProcess {
 public:
  virtual ~HelperProcess() = default;

  // The process id; 0 when the system did not say. The session lets only
  // this process onto the pipes, so it must be the helper itself (pkexec
  // runs the helper in its own process). The id cannot pass to another
  // process before waitForExit or kill has seen this one end: on Linux the
  // child is reaped only then, on Windows its handle is held meanwhile.
  virtual uint32_t id() const = 0;
  // True once the process has ended, with its exit code (on Linux, 128 + N
  // for a process ended by signal N). Waits at most timeoutMs; 0 only looks.
  virtual bool waitForExit(int timeoutMs, uint32_t& exitCode) = 0;
  // Ends the process now if it still runs, as far as the system allows,
  // and reaps it.
  virtual void kill() = 0;
  // True once the helper itself runs, rather than what starts it: at once
  // for a helper started directly (and on Windows, where the elevation
  // prompt is over when the start returns); through pkexec, once pkexec
  // has executed the helper, or has ended. Never blocks. The time the
  // helper has to connect counts from then, so that an authorisation
  // prompt does not use it up.
  virtual bool running() { return true; }
  // What an exit code seen before the helper connected says about the
  // elevation itself, as one line; empty when it says nothing. Only a
  // helper started through pkexec (Linux) has such codes: pkexec's 126
  // (authorisation refused) and 127 (no authentication agent, or
  // cancelled), which the helper itself never ends with.
  virtual std::string elevationFailure(uint32_t /*exitCode*/) const { return std::string(); }
};

struct HelperLaunch {
  std::wstring helperPath;
  std::wstring pipeName;
  bool elevate = false;
  // The helper's standard output is this process's standard error, so that
  // what the helper and the programs it starts write there stays off this
  // process's standard output (which then carries only the client's own
  // output). Otherwise the helper inherits this process's standard output.
  // A helper started elevated on Windows gets no handle of this process
  // either way.
  bool outputToStderr = false;
};

// Starts a helper; null with a reason in `error` when it could not be
// started, or (Linux) when this process runs as root and anyone but root
// could change the helper's file or a folder on its way
// (checkHelperPlace, helper_process_posix.h). The session takes its launcher as a function so that
// tests can put a scripted helper in its place.
using HelperLauncher =
    std::function<std::unique_ptr<HelperProcess>(const HelperLaunch& launch, std::string& error)>;

// The system's way, as described above. On Linux a client that already
// runs as root (effective user id 0) starts the helper directly, without
// pkexec, even when elevation is asked for.
std::unique_ptr<HelperProcess> startHelperProcess(const HelperLaunch& launch, std::string& error);

}  // namespace kestrel_client

#endif  // KESTREL_CLIENT_LIB_HELPER_PROCESS_H_
