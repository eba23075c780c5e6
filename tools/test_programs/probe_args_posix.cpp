#include "tools/test_programs/probe_args.h"

#include <cstdlib>
#include <dirent.h>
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

std::vector<std::string> inheritedDescriptors() {
  std::vector<std::string> numbers;
  DIR* folder = opendir("/proc/self/fd");
  if (folder == nullptr)
    return {"(unlisted)"};
  while (const dirent* entry = readdir(folder)) {
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || name == std::to_string(dirfd(folder)) ||
        std::atoi(name.c_str()) <= STDERR_FILENO)
      continue;
    numbers.push_back(name);
  }
  closedir(folder);
  return numbers;
}

}  // namespace probe
