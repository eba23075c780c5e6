// kestrel-client's command line: options, run groups, help text, and the
// whole program as a function that the platform main and the tests call.
#ifndef KESTREL_CLIENT_CLI_CLIENT_CLI_H_
#define KESTREL_CLIENT_CLI_CLIENT_CLI_H_

#include <ostream>
#include <string>
#include <vector>

#include "client/cli/console_observer.h"
#include "client/lib/client_session.h"
#include "client/lib/client_setup.h"
#include "client/lib/helper_process.h"

namespace kestrel_client {

struct CliCommand {
  bool help = false;
  bool version = false;
  // "log" as the first word: the words after it go to runLogCommand.
  bool log = false;
  std::vector<std::wstring> logArgs;
  // When every action succeeded, exit with the exit code of the program of
  // the last action that waits (programExitStatus); 0 when none waits.
  bool exitWithProgram = false;
  SessionOptions options;
  ConsoleOptions console;
};

// Reads the arguments after the program name. False with a one-line reason
// in `error` on bad usage, which includes --quiet together with --json or
// --verbose; `command` is then unspecified. Paths are kept as written.
bool parseCommandLine(const std::vector<std::wstring>& args,
                      CliCommand& command,
                      std::string& error);

std::string helpText();

// The version of the build, from the generated kestrel_version.h
// (client_version.cpp).
const char* clientVersion();

// The exit status that passes on a program's exit code. With 32 bits the
// code is kept, a negative one as its unsigned bits; with 8 bits a code
// outside 0..255 becomes 255, so that no failure reads as 0 once cut.
// `retCode` is from -2^31 to 2^32 - 1.
int programExitStatus(long long retCode, bool eightBitStatus);

// The whole program; returns its exit status. `launcher` starts the helper.
int runClientCli(const std::vector<std::wstring>& args,
                 std::ostream& out,
                 std::ostream& err,
                 const HelperLauncher& launcher = startHelperProcess);

}  // namespace kestrel_client

#endif  // KESTREL_CLIENT_CLI_CLIENT_CLI_H_
