// What the test programs cannot do portably: read their arguments and their
// environment as UTF-8, open a file named by a UTF-8 path, tell their process
// id and list the descriptors they were started with.
#ifndef KESTREL_TOOLS_TEST_PROGRAMS_PROBE_ARGS_H_
#define KESTREL_TOOLS_TEST_PROGRAMS_PROBE_ARGS_H_

#include <string>
#include <vector>

#include "util/scoped_stdio_file.h"

namespace probe {

// All arguments, the program name first.
std::vector<std::string> utf8Arguments(int argc, char** argv);
// Creates or truncates the file for binary writing; empty on failure.
util::ScopedStdioFile openForWriting(const std::string& utf8Path);
// The variable's value; empty when it is not set.
std::string utf8Environment(const char* name);
unsigned long processId();
// The descriptors open in the process beyond 0, 1 and 2, in decimal (Linux);
// empty on Windows, which has no such list.
std::vector<std::string> inheritedDescriptors();
// The environment, one "NAME=value" entry each.
std::vector<std::string> environmentEntries();
// The names of the privileges enabled in the process's token (Windows);
// empty on Linux, which has no such privileges.
std::vector<std::string> enabledPrivileges();

}  // namespace probe

#endif  // KESTREL_TOOLS_TEST_PROGRAMS_PROBE_ARGS_H_
