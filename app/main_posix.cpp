// Linux entry: the arguments arrive as UTF-8 and are widened first. The
// version and the usage line are for a person at a terminal; a client never
// passes --version, and it reads the helper's log, not its output.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/entry.h"
#include "app/process_state.h"
#include "kestrel_version.h"
#include "util/text.h"

namespace {

const char kUsage[] = "usage: kestrel-helper --pipename=NAME | --version\n";

// 0 once the line is out; 1 when standard output cannot take it.
int printVersion() {
  std::printf("kestrel-helper %s\n", KESTREL_VERSION);
  return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0)
      return printVersion();
  }
  // Before anything is created or logged: the umask and limits of whoever
  // started us must not decide who can change the log, or whether it can
  // be written at all.
  std::string problem;
  if (!process_state::setKnownProcessState(problem)) {
    std::fprintf(stderr, "kestrel-helper: %s\n", problem.c_str());
    return 1;
  }
  std::vector<std::wstring> args(argc > 0 ? static_cast<size_t>(argc) : 0);
  std::vector<wchar_t*> argvWide;
  for (size_t i = 0; i < args.size(); ++i) {
    util::fromUtf8(argv[i], args[i]);
    argvWide.push_back(&args[i][0]);
  }
  argvWide.push_back(nullptr);
  // Start-up logs the missing pipe name and quits with 0 as always; the
  // usage line only adds a word for whoever is watching.
  if (!getPipeNameFromCommandLine(argc, argvWide.data()))
    std::fputs(kUsage, stderr);
  return helperMain(argc, argvWide.data());
}
