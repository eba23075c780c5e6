// kestrel-intruder: stands for the program an attacker wants the helper to
// start in place of a signed one, and is never signed. Whatever its
// arguments, it creates the file the environment variable
// KESTREL_INTRUDER_MARK names (when set), so that a test can see that it
// ran, and ends with exit code 66.
#include <string>

#include "tools/test_programs/probe_args.h"

int main() {
  constexpr int kIntruderExitCode = 66;
  const std::string mark = probe::utf8Environment("KESTREL_INTRUDER_MARK");
  if (!mark.empty())
    probe::openForWriting(mark);  // created, and closed again at once
  return kIntruderExitCode;
}
