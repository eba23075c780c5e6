#include "tools/test_programs/probe_args.h"

namespace probe {

std::vector<std::string> utf8Arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

FILE* openForWriting(const std::string& utf8Path) {
  return std::fopen(utf8Path.c_str(), "wb");
}

}  // namespace probe
