// posix_spawn stand-in for CreateProcessW.
//
// The program file is the first argument of the command line split by the
// Windows rules (with no application name CreateProcessW, too, takes the
// program from the quoted start of the line), and the child gets the whole
// split line as its argv. posix_spawn, not posix_spawnp: no PATH search.
// Every descriptor the helper opens is close-on-exec; closing everything
// above standard error in the child as well keeps a descriptor that a
// library opened without the flag from leaking into a program that runs
// with our rights. Signal mask and dispositions start at their defaults, as
// for a fresh process.
#include "actions/process_start.h"

#include <cerrno>
#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "actions/command_line.h"
#include "util/text.h"
#include "util/wait_status_posix.h"

extern char** environ;

namespace actions_internal {

struct StartedProcess::State {
  pid_t pid = -1;
  bool reaped = false;
};

namespace {

class SpawnFileActions {
 public:
  SpawnFileActions() : error_(posix_spawn_file_actions_init(&actions_)) {}
  ~SpawnFileActions() {
    if (error_ == 0)
      posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;

  int initError() const { return error_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  int error_;
};

class SpawnAttributes {
 public:
  SpawnAttributes() : error_(posix_spawnattr_init(&attributes_)) {}
  ~SpawnAttributes() {
    if (error_ == 0)
      posix_spawnattr_destroy(&attributes_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  int initError() const { return error_; }
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
  int error_;
};

// Blocks until the child has ended and is reaped; false when it cannot be
// waited for (it is not our child, or someone reaped it already).
bool reap(pid_t pid, int& status) {
  for (;;) {
    if (waitpid(pid, &status, 0) == pid)
      return true;
    if (errno != EINTR)
      return false;
  }
}

// Children whose reaper thread could not be started; the next child handed
// over sweeps them.
std::mutex& leftoverLock() {
  static std::mutex lock;
  return lock;
}
std::vector<pid_t>& leftovers() {
  static std::vector<pid_t> pids;
  return pids;
}

void sweepLeftovers() {
  std::lock_guard<std::mutex> guard(leftoverLock());
  std::vector<pid_t>& pids = leftovers();
  for (size_t i = 0; i < pids.size();) {
    int status = 0;
    pid_t result = waitpid(pids[i], &status, WNOHANG);
    if (result == 0 || (result < 0 && errno == EINTR)) {
      ++i;
    } else {
      pids[i] = pids.back();
      pids.pop_back();
    }
  }
}

// A child nobody waits for would stay a zombie for as long as the helper
// runs. Each gets a detached thread that waits for it; the thread ends with
// the child.
void reapInBackground(pid_t pid) {
  sweepLeftovers();
  try {
    std::thread([pid] {
      int status = 0;
      reap(pid, status);
    }).detach();
  } catch (const std::system_error&) {
    std::lock_guard<std::mutex> guard(leftoverLock());
    leftovers().push_back(pid);
  }
}

// The program file as the helper itself would open it: a relative name is
// taken from the helper's current folder, which is what the signature check
// read, not from the child's working directory.
bool programFile(const std::string& name, std::string& file) {
  if (name.empty() || name[0] == '/') {
    file = name;
    return true;
  }
  std::vector<char> folder(4096);
  while (getcwd(folder.data(), folder.size()) == nullptr) {
    if (errno != ERANGE)
      return false;
    folder.resize(folder.size() * 2);
  }
  file = std::string(folder.data()) + "/" + name;
  return true;
}

}  // namespace

StartedProcess::StartedProcess() : state_(new State) {}

StartedProcess::~StartedProcess() {
  if (state_->pid > 0 && !state_->reaped)
    reapInBackground(state_->pid);
}

uint32_t StartedProcess::waitForExit() {
  int status = 0;
  if (state_->pid <= 0 || state_->reaped || !reap(state_->pid, status))
    return 0;
  state_->reaped = true;
  return util::exitCodeOfWaitStatus(status);
}

bool startProcess(const std::wstring& commandLine,
                  const std::wstring& workingDirectory,
                  StartedProcess& process,
                  uint32_t& errorCode) {
  // The operating system would read the line only up to its first NUL.
  const std::vector<std::wstring> words =
      splitWindowsCommandLine(std::wstring(commandLine.c_str()));
  std::vector<std::string> argStore(words.size());
  for (size_t i = 0; i < words.size(); ++i)
    util::toUtf8(words[i], argStore[i]);
  std::vector<char*> argv;
  for (std::string& arg : argStore)
    argv.push_back(&arg[0]);
  argv.push_back(nullptr);

  std::string program;
  std::string folder;
  clearSystemError();
  if (argStore.empty() || !programFile(argStore[0], program) ||
      !util::toUtf8(workingDirectory, folder)) {
    errorCode = lastSystemError();
    return false;
  }

  SpawnFileActions actions;
  SpawnAttributes attributes;
  sigset_t noSignals;
  sigset_t allSignals;
  sigemptyset(&noSignals);
  sigfillset(&allSignals);
  int error = actions.initError();
  if (error == 0)
    error = attributes.initError();
  if (error == 0)
    error = posix_spawn_file_actions_addchdir_np(actions.get(), folder.c_str());
  if (error == 0)
    error = posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);
  if (error == 0)
    error = posix_spawnattr_setsigmask(attributes.get(), &noSignals);
  if (error == 0)
    error = posix_spawnattr_setsigdefault(attributes.get(), &allSignals);
  if (error == 0)
    error =
        posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  if (error == 0)
    error =
        posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(), environ);
  if (error != 0) {
    errorCode = static_cast<uint32_t>(error);
    return false;
  }
  process.state_->pid = pid;
  process.state_->reaped = false;
  return true;
}

uint32_t lastSystemError() {
  return errno != 0 ? static_cast<uint32_t>(errno) : static_cast<uint32_t>(ENOENT);
}

void clearSystemError() {
  errno = 0;
}

}  // namespace actions_internal
