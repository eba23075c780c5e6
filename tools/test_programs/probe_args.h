// The two things the probe cannot do portably: read its arguments as UTF-8
// and open a file named by a UTF-8 path.
#ifndef KESTREL_TOOLS_TEST_PROGRAMS_PROBE_ARGS_H_
#define KESTREL_TOOLS_TEST_PROGRAMS_PROBE_ARGS_H_

#include <cstdio>
#include <string>
#include <vector>

namespace probe {

// All arguments, the program name first.
std::vector<std::string> utf8Arguments(int argc, char** argv);
// Creates or truncates the file for binary writing; null on failure.
FILE* openForWriting(const std::string& utf8Path);

}  // namespace probe

#endif  // KESTREL_TOOLS_TEST_PROGRAMS_PROBE_ARGS_H_
