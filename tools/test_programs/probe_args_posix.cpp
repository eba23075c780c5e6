/*
 * Linux versions of the probe helpers: the narrow argv and environ are taken as UTF-8 bytes as
 * they stand, files open through fopen, and descriptors come from listing /proc/self/fd. No call
 * keeps state between calls.
 */
#include "tools/test_programs/probe_args.h"

#include <cstdlib>
#include <dirent.h>
#include <unistd.h>

#include "util/scoped_fd.h"

namespace probe {

std::vector<std::string> utf8Arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

util::ScopedStdioFile openForWriting(const std::string& utf8Path) {
  return util::ScopedStdioFile(std::fopen(utf8Path.c_str(), "wb"));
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
  util::ScopedDir folder(opendir("/proc/self/fd"));
  if (!folder.valid())
    return {"(unlisted)"};
  while (const dirent* entry = readdir(folder.get())) {
    const std::string name = entry->d_name;
    // The open listing holds a descriptor of its own, so its number is skipped along with the dot
    // entries and 0 to 2; atoi of a name such as "3" gives 3, which is kept.
    if (name == "." || name == ".." || name == std::to_string(dirfd(folder.get())) ||
        std::atoi(name.c_str()) <= STDERR_FILENO)
      continue;
    numbers.push_back(name);
  }
  return numbers;
}

}  // namespace probe

extern char** environ;

namespace probe {

std::vector<std::string> environmentEntries() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
    entries.emplace_back(*entry);
  return entries;
}

std::vector<std::string> enabledPrivileges() {
  return {};
}

}  // namespace probe
