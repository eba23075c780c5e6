/*
 * Implements the platform half of the test helpers for Linux. It drops root to the "nobody" ids,
 * reads descriptor, thread and memory counts from /proc, and starts children with posix_spawn,
 * polling waitpid until exit or time-out. It also blocks a socket name by filling its backlog,
 * renames a held folder, and swaps a symlink by renaming a staged one over it. ChildProcess keeps
 * its pid in a State and reaps the child at most once: in wait, or in the destructor after
 * SIGKILL.
 */
#include "tests/support/test_support.h"

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <cstdlib>
#include <csignal>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <grp.h>
#include <unistd.h>

#include "util/abstract_socket_posix.h"
#include "util/scoped_fd.h"
#include "util/text.h"
#include "util/wait_status_posix.h"

// The parent's variables, copied into every child's environment before the overrides are applied.
extern char** environ;

namespace testing_support {

bool canDropToUnprivilegedUser() {
  return ::geteuid() == 0;
}

bool dropToUnprivilegedUser() {
  constexpr uid_t kNobody = 65534;
  if (!canDropToUnprivilegedUser())
    return false;
  // Groups and group id must be changed before the user id, since after setuid the process no
  // longer has the right to change them.
  if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
    std::abort();  // half-dropped would make a test prove nothing
  return ::geteuid() == kNobody;
}

bool readProcessResources(uint32_t pid, ProcessResources& resources) {
  const std::string folder = "/proc/" + std::to_string(pid);
  util::ScopedDir descriptors(::opendir((folder + "/fd").c_str()));
  if (!descriptors.valid())
    return false;
  resources.handles = 0;
  // Every name except "." and ".." is one open descriptor; when pid is this process, the
  // descriptor of this listing is counted too.
  while (const dirent* entry = ::readdir(descriptors.get())) {
    if (entry->d_name[0] != '.')
      ++resources.handles;
  }
  // The listing is closed before the status file is opened.
  descriptors.reset();
  std::ifstream status(folder + "/status");
  std::string line;
  bool threads = false;
  bool resident = false;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) {
      resources.threads = std::stoull(line.substr(8));
      threads = true;
    } else if (line.rfind("VmRSS:", 0) == 0) {
      // Example: "VmRSS:   1234 kB" gives 1234 * 1024 = 1263616 bytes; stoull skips the leading
      // spaces and stops at " kB".
      resources.residentBytes = std::stoull(line.substr(6)) * 1024;  // "N kB"
      resident = true;
    }
  }
  // True only when both lines were found in the status file.
  return threads && resident;
}

std::vector<std::wstring> wideArguments(int argc, char** argv) {
  std::vector<std::wstring> args;
  for (int i = 0; i < argc; ++i) {
    std::wstring w;
    util::fromUtf8(argv[i], w);
    args.push_back(w);
  }
  return args;
}

std::wstring programName(const std::wstring& baseName) {
  return baseName;
}

std::map<std::wstring, std::wstring> tempFolderEnvironment(const std::wstring& folder) {
  return {{L"TMPDIR", folder}};
}

struct ChildProcess::State {
  pid_t pid = -1;
  bool reaped = false;
};

ChildProcess::ChildProcess(const std::wstring& program,
                           const std::vector<std::wstring>& args,
                           const std::map<std::wstring, std::wstring>& env)
    : state_(new State) {
  std::vector<std::string> argStore;
  std::string narrow;
  util::toUtf8(program, narrow);
  argStore.push_back(narrow);
  for (const auto& a : args) {
    util::toUtf8(a, narrow);
    argStore.push_back(narrow);
  }
  std::map<std::string, std::string> envMap;
  // Entries without '=' are skipped; the std::map keeps one value per name, so an override
  // replaces the inherited value, and an empty override yields "NAME=" rather than removing the
  // name.
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    size_t eq = entry.find('=');
    if (eq != std::string::npos)
      envMap[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& kv : env) {
    std::string k, v;
    util::toUtf8(kv.first, k);
    util::toUtf8(kv.second, v);
    envMap[k] = v;
  }
  std::vector<std::string> envStore;
  for (const auto& kv : envMap)
    envStore.push_back(kv.first + "=" + kv.second);

  // argv and envp point into argStore and envStore, which must stay alive until posix_spawn has
  // returned.
  std::vector<char*> argv, envp;
  for (auto& s : argStore)
    argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : envStore)
    envp.push_back(s.data());
  envp.push_back(nullptr);
  pid_t pid;
  // The program is taken as a path and not looked up in PATH; if the spawn fails, pid stays -1 and
  // started() is false.
  if (posix_spawn(&pid, argStore[0].c_str(), nullptr, nullptr, argv.data(), envp.data()) == 0)
    state_->pid = pid;
}

ChildProcess::~ChildProcess() {
  if (state_->pid > 0 && !state_->reaped) {
    kill(state_->pid, SIGKILL);
    // Reaping after SIGKILL leaves no zombie behind.
    waitpid(state_->pid, nullptr, 0);
  }
  delete state_;
}

bool ChildProcess::started() const {
  return state_->pid > 0;
}

uint32_t ChildProcess::pid() const {
  return static_cast<uint32_t>(state_->pid);
}

ChildResult ChildProcess::wait(int timeoutMs) {
  ChildResult result;
  if (state_->pid <= 0 || state_->reaped)
    return result;
  result.started = true;
  // The time-out counts only the 5 ms sleeps, so with timeoutMs 0 the child is polled once and
  // then killed.
  for (int waited = 0;; waited += 5) {
    int status = 0;
    pid_t r = waitpid(state_->pid, &status, WNOHANG);
    if (r == state_->pid) {
      state_->reaped = true;
      result.exitCode = util::exitCodeOfWaitStatus(status);
      return result;
    }
    // EINTR retries; any other waitpid error returns with started set and neither exit code nor
    // time-out.
    if (r < 0 && errno != EINTR)
      return result;
    if (waited >= timeoutMs) {
      kill(state_->pid, SIGKILL);
      waitpid(state_->pid, nullptr, 0);
      state_->reaped = true;
      result.timedOut = true;
      return result;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace testing_support

namespace testing_support {

std::wstring getEnvironment(const std::wstring& name) {
  std::string n;
  util::toUtf8(name, n);
  const char* v = getenv(n.c_str());
  std::wstring out;
  if (v != nullptr)
    util::fromUtf8(v, out);
  return out;
}

void setEnvironment(const std::wstring& name, const std::wstring& value) {
  std::string n, v;
  util::toUtf8(name, n);
  util::toUtf8(value, v);
  if (value.empty())
    unsetenv(n.c_str());
  else
    setenv(n.c_str(), v.c_str(), 1);
}

const bool kStartChecksWindowsPathForms = false;
const bool kStartFiltersEnvironment = false;

PipeThatTakesNoOne::PipeThatTakesNoOne(const std::wstring& path) {
  sockaddr_un address;
  socklen_t length;
  if (!util::abstractSocketAddress(path, address, length))
    return;
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0)
    return;
  // Recorded before bind, so the destructor closes it even when setup fails.
  held_.push_back(listener);
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
      ::listen(listener, 0) != 0)
    return;
  // Connections nobody accepts, until the backlog is full.
  for (int i = 0; i < 64; ++i) {
    // Non-blocking, so a connect to a full backlog fails at once instead of waiting.
    const int filler = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (filler < 0)
      return;
    held_.push_back(filler);
    if (::connect(filler, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
      // The object is valid only when a connect failed with EAGAIN, a full backlog; if all 64
      // connects succeed, it stays invalid.
      valid_ = errno == EAGAIN;
      return;
    }
  }
}

PipeThatTakesNoOne::~PipeThatTakesNoOne() {
  for (intptr_t fd : held_)
    ::close(static_cast<int>(fd));
}

bool heldFolderCanBeRenamed(const std::wstring& folder) {
  std::string narrow;
  if (!util::toUtf8(folder, narrow))
    return false;
  util::ScopedFd held(::open(narrow.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const std::string moved = narrow + ".moved";
  // The ".moved" rename happens while the descriptor is still open; the rename back ignores its
  // result.
  if (!held.valid() || ::rename(narrow.c_str(), moved.c_str()) != 0)
    return false;
  ::rename(moved.c_str(), narrow.c_str());
  return true;
}

bool replaceDirectoryLink(const std::wstring& link, const std::wstring& target) {
  std::string narrowLink;
  std::string narrowTarget;
  if (!util::toUtf8(link, narrowLink) || !util::toUtf8(target, narrowTarget))
    return false;
  // A stale staged name from an earlier call is unlinked first, or symlink would fail on it.
  const std::string staged = narrowLink + ".staged";
  ::unlink(staged.c_str());
  // rename replaces the old link in one step, so the link name never goes missing.
  return ::symlink(narrowTarget.c_str(), staged.c_str()) == 0 &&
         ::rename(staged.c_str(), narrowLink.c_str()) == 0;
}

}  // namespace testing_support
