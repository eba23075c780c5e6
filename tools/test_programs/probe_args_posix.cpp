#include "tools/test_programs/probe_args.h"

#include <cstdlib>
#include <unistd.h>

namespace probe {

std::vector<std::string> utf8Arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

FILE* openForWriting(const std::string& utf8Path) {
  return std::fopen(utf8Path.c_str(), "wb");
}

std::string utf8Environment(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

unsigned long processId() {
  return static_cast<unsigned long>(getpid());
}

}  // namespace probe
