// Stand-in for CreateProcessW: vfork, then execveat of the held descriptor.
//
// The program is the file the lock holds, the very bytes the signature check
// read, never a name looked up again. The child gets the command line split
// by the Windows rules as its argv (with no application name CreateProcessW,
// too, takes the program from the quoted start of the line), the helper's
// environment, the program's folder as its working folder, default signal
// handling and an empty signal mask, as a fresh process would. Its working
// folder is entered from a descriptor of the folder that holds the file
// (fchdir), never by the name the client sent. Every
// descriptor above standard error is closed, so nothing of the helper (not
// even one a library opened without close-on-exec) reaches a program that
// runs with our rights. A failed exec reports its errno through a
// close-on-exec pipe, so the caller gets the system's error (ENOENT, EACCES,
// ENOEXEC...) as a CreateProcessW caller gets GetLastError.
#include "actions/process_start.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "actions/command_line.h"
#include "actions/process_launcher.h"
#include "actions/executable_lock_posix.h"
#include "logging/logger.h"
#include "util/last_error.h"
#include "util/safe_path_posix.h"
#include "util/scoped_fd.h"
#include "util/text.h"
#include "util/wait_status_posix.h"

extern char** environ;

namespace actions_internal {

struct StartedProcess::State {
  pid_t pid = -1;
  bool reaped = false;
  std::wstring path;
};

namespace {

// The error a failed start reports: the system's, or ENOENT when the
// failure set none, so that a failure never reads as success.
uint32_t startError() {
  const uint32_t error = util::lastSystemError();
  return error != 0 ? error : static_cast<uint32_t>(ENOENT);
}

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

// A file that starts with "#!" is run by its interpreter, which the kernel
// hands /dev/fd/N for a program started from a descriptor: N must stay open
// across the exec.
bool startsWithInterpreterLine(int program) {
  char start[2];
  return pread(program, start, sizeof(start), 0) == static_cast<ssize_t>(sizeof(start)) &&
         start[0] == '#' && start[1] == '!';
}

// Everything the child needs, prepared before the vfork: after it the child
// may call only async-signal-safe functions, since another thread of the
// helper may have held a lock (malloc's among them) at that moment, and it
// writes nothing but its own stack, since it shares the helper's memory.
struct ChildPlan {
  int program;
  bool keepProgramOpen;
  int folder;
  char* const* argv;
  char* const* envp;
  int errorPipe;
};

void reportToParent(int errorPipe, int error) {
  while (write(errorPipe, &error, sizeof(error)) < 0 && errno == EINTR) {
  }
}

// Closes every descriptor above standard error except the program's and the
// error pipe's; the latter is close-on-exec.
bool closeOtherDescriptors(int program, int errorPipe) {
  int keep[] = {std::min(program, errorPipe), std::max(program, errorPipe)};
  unsigned int next = STDERR_FILENO + 1;
  for (int fd : keep) {
    if (fd < 0 || static_cast<unsigned int>(fd) < next)
      continue;
    if (static_cast<unsigned int>(fd) > next && close_range(next, fd - 1, 0) != 0)
      return false;
    next = fd + 1;
  }
  return close_range(next, ~0U, 0) == 0;
}

[[noreturn]] void runChild(const ChildPlan& plan) {
  struct sigaction defaults = {};
  defaults.sa_handler = SIG_DFL;
  // Fails for SIGKILL, SIGSTOP and the C library's own signals; those
  // need no reset.
  for (int number = 1; number < NSIG; ++number)
    sigaction(number, &defaults, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  if (fchdir(plan.folder) != 0 || (plan.keepProgramOpen && fcntl(plan.program, F_SETFD, 0) != 0) ||
      !closeOtherDescriptors(plan.program, plan.errorPipe)) {
    reportToParent(plan.errorPipe, errno);
    _exit(127);
  }
  execveat(plan.program, "", plan.argv, plan.envp, AT_EMPTY_PATH);
  reportToParent(plan.errorPipe, errno);
  _exit(127);
}

// The path of the held file and its folder, opened from that path and
// checked to hold that very file; false, logged and with errno set, when
// they cannot be had.
bool enterableFolderOf(int file,
                       const std::wstring& requestedPath,
                       std::string& started,
                       util::SafePath& place) {
  struct stat held;
  struct stat found;
  std::string problem;
  if (fstat(file, &held) != 0 || !util::pathOfOpenFile(file, started)) {
    problem = "the file has no path any more";
  } else {
    // Who may change the folders is the launcher's check; here only the
    // walk itself, and what it opens, counts.
    util::SafePathRule anyone;
    anyone.groupOrOthersMayWrite = true;
    if (!util::walkSafePath(started, anyone, place)) {
      problem = place.problem;
    } else if (fstat(place.file.get(), &found) != 0 || found.st_dev != held.st_dev ||
               found.st_ino != held.st_ino) {
      problem = started + " is now another file";
      errno = ENOENT;
    }
  }
  if (problem.empty())
    return true;
  const int error = errno != 0 ? errno : ENOENT;
  std::wstring cause;
  util::fromUtf8(problem, cause);
  kiln::getLogger().logger().error(L"",
                                   L"Kestrel Helper: the folder to run %s in cannot be entered: %s",
                                   requestedPath.c_str(), cause.c_str());
  errno = error;
  return false;
}

// Reads the child's report: true with error set when the exec failed; false
// once the pipe is closed by a successful exec.
bool readChildError(int errorPipe, int& error) {
  size_t got = 0;
  char* bytes = reinterpret_cast<char*>(&error);
  while (got < sizeof(error)) {
    ssize_t n = read(errorPipe, bytes + got, sizeof(error) - got);
    if (n > 0)
      got += static_cast<size_t>(n);
    else if (n == 0 || errno != EINTR)
      break;
  }
  return got == sizeof(error);
}

}  // namespace

StartedProcess::StartedProcess() : state_(new State) {}

StartedProcess::~StartedProcess() {
  if (state_->pid > 0 && !state_->reaped)
    reapInBackground(state_->pid);
}

const std::wstring& StartedProcess::path() const {
  return state_->path;
}

uint32_t StartedProcess::id() const {
  return state_->pid > 0 ? static_cast<uint32_t>(state_->pid) : 0;
}

uint32_t StartedProcess::waitForExit() {
  int status = 0;
  if (state_->pid <= 0 || state_->reaped || !reap(state_->pid, status))
    return 0;
  state_->reaped = true;
  return util::exitCodeOfWaitStatus(status);
}

bool startProcess(OpenFileRef program,
                  const std::wstring& requestedPath,
                  const std::vector<std::wstring>& args,
                  StartedProcess& process,
                  uint32_t& errorCode) {
  // The path started is the held file's own, as the kernel names it now,
  // and its folder is opened once, from that path, and must hold that very
  // file: the name the client sent may lead somewhere else by now.
  std::string started;
  util::SafePath place;
  if (!enterableFolderOf(heldFileOrigin(program), requestedPath, started, place)) {
    errorCode = startError();
    return false;
  }

  const std::wstring commandLine = buildCommandLine(requestedPath, args);
  // The operating system would read the line only up to its first NUL.
  const std::vector<std::wstring> words =
      splitWindowsCommandLine(std::wstring(commandLine.c_str()));
  std::vector<std::string> argStore(words.size());
  for (size_t i = 0; i < words.size(); ++i)
    util::toUtf8(words[i], argStore[i]);
  util::setLastSystemError(0);
  if (argStore.empty()) {
    errorCode = startError();
    return false;
  }
  argStore[0] = started;
  std::vector<char*> argv;
  for (std::string& arg : argStore)
    argv.push_back(&arg[0]);
  argv.push_back(nullptr);

  int pipeEnds[2];
  if (pipe2(pipeEnds, O_CLOEXEC) != 0) {
    errorCode = static_cast<uint32_t>(errno);
    return false;
  }
  util::ScopedFd errorReader(pipeEnds[0]);
  util::ScopedFd errorWriter(pipeEnds[1]);
  const ChildPlan plan = {program,
                          startsWithInterpreterLine(program),
                          place.folder.get(),
                          argv.data(),
                          environ,
                          errorWriter.get()};

  // No handler of the helper may run in the child before the dispositions
  // are reset there.
  sigset_t allSignals;
  sigset_t previous;
  sigfillset(&allSignals);
  pthread_sigmask(SIG_SETMASK, &allSignals, &previous);
  // The child borrows our memory and this thread's stack until its exec, as
  // posix_spawn's does, and this thread waits meanwhile: nothing is copied,
  // which makes a start far cheaper than fork in a process that holds the
  // trust store. runChild never returns, so our frame stays intact.
  const pid_t pid = vfork();
  if (pid == 0)
    runChild(plan);
  const int forkError = errno;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errorWriter.reset();
  if (pid < 0) {
    errorCode = static_cast<uint32_t>(forkError);
    return false;
  }

  int childError = 0;
  if (readChildError(errorReader.get(), childError)) {
    int status = 0;
    reap(pid, status);
    errorCode = static_cast<uint32_t>(childError);
    return false;
  }
  process.state_->pid = pid;
  process.state_->reaped = false;
  util::fromUtf8(started, process.state_->path);
  return true;
}

}  // namespace actions_internal
