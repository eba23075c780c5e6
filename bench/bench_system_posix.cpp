#include "bench/bench_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "util/scoped_fd.h"
#include "util/scoped_spawn_posix.h"

extern char** environ;

namespace bench {
namespace {

bool addSwitches(const std::string& statusPath, uint64_t& count) {
  std::ifstream status(statusPath);
  if (!status)
    return false;
  std::string line;
  int found = 0;
  while (std::getline(status, line)) {
    for (const char* key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
      if (line.compare(0, strlen(key), key) == 0) {
        count += strtoull(line.c_str() + strlen(key), nullptr, 10);
        ++found;
      }
    }
  }
  // Both keys must appear. A status with only one of them (found 1) marks the thread unreadable,
  // though its number has already been added.
  return found == 2;
}

}  // namespace

bool countContextSwitches(uint32_t processId, const std::wstring&, uint64_t& count, int& threads) {
  const std::string tasks = "/proc/" + std::to_string(processId) + "/task";
  util::ScopedDir dir(opendir(tasks.c_str()));
  if (!dir.valid())
    return false;
  count = 0;
  threads = 0;
  bool ok = true;
  while (dirent* entry = readdir(dir.get())) {
    if (entry->d_name[0] == '.')
      continue;
    ++threads;
    // The call comes before ok in the AND, so every thread is still read and counted after one
    // fails.
    ok = addSwitches(tasks + "/" + entry->d_name + "/status", count) && ok;
  }
  return ok;
}

bool runQuietly(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  util::SpawnFileActions actions = util::makeSpawnFileActions();
  if (!actions.valid())
    return false;
  // Only descriptor 1 is redirected, so standard error still reaches the caller's.
  posix_spawn_file_actions_addopen(actions.get(), 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int error =
      posix_spawnp(&pid, program.c_str(), actions.get(), nullptr, argv.data(), environ);
  actions.reset();
  if (error != 0)
    return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace bench
