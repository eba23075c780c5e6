// What the probe cannot do portably: read its arguments and its environment
// as UTF-8, open a file named by a UTF-8 path and tell its process id.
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
// The variable's value; empty when it is not set.
std::string utf8Environment(const char* name);
unsigned long processId();

}  // namespace probe

#endif  // KESTREL_TOOLS_TEST_PROGRAMS_PROBE_ARGS_H_
