// kestrel-client-example [--helper=PATH] [--wait] PROGRAM [ARG...]
// kestrel-client-example --version
//
// Has the Kestrel Helper start PROGRAM and prints how the session ended.
// The helper starts only programs signed by the expected publisher, and
// talks only to a client whose own file is signed so: sign this program
// like kestrel-client.
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include <kestrel/client.h>

int main(int argc, char** argv) {
  kestrel::Options options;
  kestrel::Action action;
  int i = 1;
  for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
    const std::string option = argv[i];
    if (option == "--version") {
      std::cout << "kestrel-client-example " << kestrel::version() << '\n';
      return 0;
    }
    if (option.compare(0, 9, "--helper=") == 0) {
      options.helperPath = option.substr(9);
    } else if (option == "--wait") {
      action.wait = true;
    } else {
      std::cerr << "unknown option " << option << '\n';
      return kestrel::kUsage;
    }
  }
  if (i == argc) {
    std::cerr << "usage: kestrel-client-example [--helper=PATH] [--wait] PROGRAM [ARG...]\n";
    return kestrel::kUsage;
  }
  action.program = argv[i];
  action.arguments.assign(argv + i + 1, argv + argc);

  const kestrel::Report report = kestrel::runActions(options, {action});
  for (const std::string& warning : report.warnings)
    std::cerr << "warning: " << warning << '\n';
  for (const std::string& error : report.errors)
    std::cerr << "error: " << error << '\n';
  std::cout << "status " << report.status << ": " << kestrel::describeStatus(report.status) << '\n';
  if (!report.results.empty()) {
    const kestrel::ActionResult& result = report.results[0];
    if (result.hasRetCode)
      std::cout << "the program exited with code " << result.retCode << '\n';
    if (!result.refusal.empty())
      std::cout << "refused: " << result.refusal << '\n';
  }
  return report.status;
}
