// kestrel-client's command line: options, run groups, help text, and the
// whole program as a function that the platform main and the tests call.
#ifndef KESTREL_TOOLS_CLIENT_CLIENT_CLI_H_
#define KESTREL_TOOLS_CLIENT_CLIENT_CLI_H_

#include <ostream>
#include <string>
#include <vector>

#include "tools/client/client_session.h"
#include "tools/client/helper_process.h"

namespace kestrel_client {

struct CliCommand {
  bool help = false;
  SessionOptions options;
};

// Reads the arguments after the program name. False with a one-line reason
// in `error` on bad usage; `command` is then unspecified. Paths are kept as
// written.
bool parseCommandLine(const std::vector<std::wstring>& args,
                      CliCommand& command,
                      std::string& error);

std::string helpText();

// Warnings about arguments that will not reach the program as written: the
// helper puts them on a command line unquoted.
std::vector<std::string> argumentWarnings(const std::vector<RunAction>& actions);

// The whole program; returns its exit status. `launcher` starts the helper.
int runClientCli(const std::vector<std::wstring>& args,
                 std::ostream& out,
                 std::ostream& err,
                 const HelperLauncher& launcher = startHelperProcess);

}  // namespace kestrel_client

#endif  // KESTREL_TOOLS_CLIENT_CLIENT_CLI_H_
