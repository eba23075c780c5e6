// Linux: posix_spawn, or posix_spawnp of "pkexec HELPER --pipename=NAME".
// A client that runs as root starts only a helper that root alone can
// change: the file and every folder and link on its way owned by root and
// not writable by group or others (a sticky folder may be). Otherwise a
// user could plant a "helper" beside a copy of this signed program and have
// root's request run it.
// pkexec runs the helper in its own process (it executes it in place), so
// the process we started is the helper and the helper's parent is this
// client.
#include "client/lib/helper_process.h"
#include "client/lib/helper_process_posix.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "client/lib/deadline.h"
#include "util/safe_path_posix.h"
#include "util/scoped_fd.h"
#include "util/scoped_spawn_posix.h"
#include "util/text.h"
#include "util/wait_status_posix.h"

extern char** environ;

namespace kestrel_client {
namespace {

constexpr int kPollMs = 10;

class PosixHelperProcess : public HelperProcess {
 public:
  // execWatch: the read end of a pipe whose only write end pkexec holds,
  // or absent for a helper started directly.
  PosixHelperProcess(pid_t pid, util::ScopedFd execWatch)
      : pid_(pid),
        execWatch_(std::move(execWatch)),
        viaPkexec_(execWatch_.valid()),
        running_(!viaPkexec_) {}
  ~PosixHelperProcess() override { kill(); }
  PosixHelperProcess(const PosixHelperProcess&) = delete;
  PosixHelperProcess& operator=(const PosixHelperProcess&) = delete;

  uint32_t id() const override { return static_cast<uint32_t>(pid_); }

  bool waitForExit(int timeoutMs, uint32_t& exitCode) override {
    Deadline deadline(timeoutMs);
    while (!reaped_ && !reap(WNOHANG)) {
      const int left = deadline.remainingMs();
      if (left == 0)
        return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left, kPollMs)));
    }
    exitCode = exitCode_;
    return true;
  }

  // Nothing is ever written to the pipe: it becomes readable (end of
  // file) once its write end is closed, which pkexec does as it executes
  // the helper (it marks every descriptor above 2 close-on-exec after the
  // authorisation) or as it ends.
  bool running() override {
    if (running_)
      return true;
    pollfd watch = {execWatch_.get(), POLLIN, 0};
    if (::poll(&watch, 1, 0) > 0) {
      running_ = true;
      execWatch_.reset();
    }
    return running_;
  }

  std::string elevationFailure(uint32_t exitCode) const override {
    if (!viaPkexec_)
      return std::string();
    switch (exitCode) {
      case 126:
        return "pkexec: authorisation was refused (exit status 126); the helper was not started";
      case 127:
        return "pkexec: no authentication agent, or the request was cancelled (exit status "
               "127); the helper was not started";
      default:
        return std::string();
    }
  }

  void kill() override {
    if (reaped_)
      return;
    // A helper that pkexec made root's cannot be signalled by us; it is
    // left running and init reaps it once we are gone.
    if (::kill(pid_, SIGKILL) == 0)
      reap(0);
    else
      reap(WNOHANG);
  }

 private:
  // True once the child is reaped (or is no longer ours to reap).
  bool reap(int options) {
    for (;;) {
      int status = 0;
      const pid_t result = ::waitpid(pid_, &status, options);
      if (result == pid_) {
        exitCode_ = util::exitCodeOfWaitStatus(status);
        reaped_ = true;
      } else if (result < 0 && errno == EINTR) {
        continue;
      } else if (result < 0) {
        reaped_ = true;  // ECHILD: nothing left to wait for
      }
      return reaped_;
    }
  }

  const pid_t pid_;
  util::ScopedFd execWatch_;
  const bool viaPkexec_;
  bool running_;
  bool reaped_ = false;
  uint32_t exitCode_ = 0;
};

}  // namespace

bool checkHelperPlace(const std::string& helper, std::string& safePath, std::string& error) {
  safePath = helper;
  if (::geteuid() != 0)
    return true;
  util::SafePathRule rootOnly;
  rootOnly.owners = {0};
  util::SafePath place;
  struct stat st;
  if (!util::walkSafePath(helper, rootOnly, place)) {
    error = "the helper " + helper + " is not safe to start as root: " + place.problem;
    return false;
  }
  if (::fstat(place.file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    error = "the helper " + helper + " is not a regular file";
    return false;
  }
  // Every entry on the way is root's, so the path now names that file for
  // as long as root leaves it so.
  safePath = place.canonical;
  return true;
}

std::unique_ptr<HelperProcess> startHelperProcess(const HelperLaunch& launch, std::string& error) {
  std::string requested;
  std::string helper;
  std::string pipeName;
  util::toUtf8(launch.helperPath, requested);
  util::toUtf8(launch.pipeName, pipeName);
  if (!checkHelperPlace(requested, helper, error))
    return nullptr;
  // Root has the rights pkexec would give: the helper is started directly.
  const bool viaPkexec = launch.elevate && ::geteuid() != 0;
  std::vector<std::string> args;
  if (viaPkexec)
    args.push_back("pkexec");
  args.push_back(helper);
  args.push_back("--pipename=" + pipeName);
  std::vector<char*> argv;
  for (std::string& arg : args)
    argv.push_back(&arg[0]);
  argv.push_back(nullptr);

  util::SpawnFileActions actions = util::makeSpawnFileActions();
  if (!actions.valid()) {
    error = std::string("could not set up the helper's start: ") + std::strerror(errno);
    return nullptr;
  }
  // pkexec keeps the descriptors it is given and execs the helper in place,
  // so the helper, and each program it starts, writes to what fd 1 is here.
  int failure = 0;
  if (launch.outputToStderr)
    failure = ::posix_spawn_file_actions_adddup2(actions.get(), STDERR_FILENO, STDOUT_FILENO);
  // The write end of the watch pipe reaches pkexec alone (dup2 onto itself
  // clears close-on-exec in the child only); this process closes its copy
  // once pkexec runs.
  util::ScopedFd watchRead;
  util::ScopedFd watchWrite;
  if (failure == 0 && viaPkexec) {
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC) != 0) {
      failure = errno;
    } else {
      watchRead.reset(ends[0]);
      watchWrite.reset(ends[1]);
      failure = ::posix_spawn_file_actions_adddup2(actions.get(), ends[1], ends[1]);
    }
  }
  if (failure != 0) {
    error = std::string("could not set up the helper's start: ") + std::strerror(failure);
    return nullptr;
  }
  pid_t pid = -1;
  const int result =
      viaPkexec ? ::posix_spawnp(&pid, "pkexec", actions.get(), nullptr, argv.data(), environ)
                : ::posix_spawn(&pid, helper.c_str(), actions.get(), nullptr, argv.data(), environ);
  if (result != 0) {
    error = std::string(viaPkexec ? "pkexec: " : "") + std::strerror(result) + " (errno " +
            std::to_string(result) + ")";
    return nullptr;
  }
  return std::make_unique<PosixHelperProcess>(pid, std::move(watchRead));
}

}  // namespace kestrel_client
