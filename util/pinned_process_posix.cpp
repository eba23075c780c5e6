// Linux: a pidfd pins the process. For a socket peer the kernel hands one
// out itself (SO_PEERPIDFD, Linux 6.5); on older kernels only the id and
// user id at listen() time are known, and the process is pinned by id
// afterwards, which a reused id could fool: such a peer is marked not
// pinned and must at least run as the user the socket reported.
#include "util/pinned_process.h"

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/pidfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "util/fd_io_posix.h"
#include "util/pinned_process_state.h"
#include "util/scoped_fd.h"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace util {
namespace {

// The effective user id in /proc/PID/status, or -1.
long effectiveUserId(uint32_t pid) {
  ScopedFd fd(::open(("/proc/" + std::to_string(pid) + "/status").c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid())
    return -1;
  std::string text;
  if (!readAll(fd.get(), text))
    return -1;
  // "Uid:\treal\teffective\tsaved\tfilesystem"
  size_t line = text.find("\nUid:");
  unsigned long real = 0;
  unsigned long effective = 0;
  if (line == std::string::npos ||
      std::sscanf(text.c_str() + line + 5, "%lu %lu", &real, &effective) != 2)
    return -1;
  return static_cast<long>(effective);
}

std::unique_ptr<PinnedProcess::State> pinById(uint32_t pid) {
  if (pid == 0 || pid > static_cast<uint32_t>(INT32_MAX))
    return nullptr;
  auto state = std::make_unique<PinnedProcess::State>();
  state->pid = pid;
  state->process.reset(::pidfd_open(static_cast<pid_t>(pid), 0));
  if (!state->process.valid())
    return nullptr;
  return state;
}

}  // namespace

bool PinnedProcess::alive() const {
  return state_ && state_->process.valid() &&
         ::pidfd_send_signal(state_->process.get(), 0, nullptr, 0) == 0;
}

bool pinProcess(uint32_t pid, PinnedProcess& process) {
  std::unique_ptr<PinnedProcess::State> state = pinById(pid);
  if (!state)
    return false;
  // Read once the process is pinned, and kept only if it is still there:
  // then the status read was its own.
  long user = effectiveUserId(pid);
  state->pinned = true;
  state->user = std::to_wstring(user);
  process.reset(std::move(state));
  if (user < 0 || !process.alive()) {
    process.reset(nullptr);
    return false;
  }
  return true;
}

bool pinPipeServer(PipeRef pipe, PinnedProcess& process) {
  ucred credentials{};
  socklen_t length = sizeof(credentials);
  if (::getsockopt(pipe, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
      length != sizeof(credentials) || credentials.pid <= 0)
    return false;
  auto state = std::make_unique<PinnedProcess::State>();
  state->pid = static_cast<uint32_t>(credentials.pid);
  state->user = std::to_wstring(credentials.uid);
  length = sizeof(int);
  if (::getsockopt(pipe, SOL_SOCKET, SO_PEERPIDFD, state->process.receive(), &length) == 0 &&
      state->process.valid()) {
    // The kernel's own reference to the listening process: no id reuse.
    ::fcntl(state->process.get(), F_SETFD, FD_CLOEXEC);
    state->pinned = true;
  } else {
    std::unique_ptr<PinnedProcess::State> byId = pinById(state->pid);
    if (!byId || effectiveUserId(state->pid) != static_cast<long>(credentials.uid))
      return false;
    state->process = std::move(byId->process);
  }
  process.reset(std::move(state));
  if (!process.alive()) {
    process.reset(nullptr);
    return false;
  }
  return true;
}

}  // namespace util
