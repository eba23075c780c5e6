// Linux transport: each "pipe" is a Unix stream socket in the abstract
// namespace whose name is the pipe path text in UTF-8; the peer listens on
// it. A blocked recv or send is woken with shutdown, which leaves the
// descriptor itself alone, so it is closed only once nobody can still be
// using it. A transfer with a deadline waits in poll, so that a peer that
// stops sending or reading costs at most the time left; connecting never
// waits for a peer that does not accept.
#include "ipc/pipe_transport.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include "util/abstract_socket_posix.h"
#include "util/scoped_fd.h"

namespace ipc {
namespace {

// poll's timeout for the time left until deadline, rounded up so that a
// wait never ends before it: -1 (no limit) for kNoDeadline, 0 once passed.
int pollTimeout(Deadline deadline) {
  if (deadline == kNoDeadline)
    return -1;
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= left.zero())
    return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// Waits until the descriptor is ready for `events`, or the deadline passes
// (false). A hang-up or error on the descriptor counts as ready: the
// transfer that follows reports it.
bool waitReady(int fd, short events, Deadline deadline) {
  if (deadline == kNoDeadline)
    return true;
  for (;;) {
    pollfd entry = {fd, events, 0};
    const int n = ::poll(&entry, 1, pollTimeout(deadline));
    if (n > 0)
      return true;
    if (n == 0) {
      if (std::chrono::steady_clock::now() >= deadline)
        return false;
      continue;  // rounding; the deadline has not passed yet
    }
    // A poll that fails for another reason cannot bound the wait: give up
    // as if the time had run out.
    if (errno != EINTR)
      return false;
  }
}

class SocketPipeTransport : public PipeTransport {
 public:
  bool openReadEnd(const std::wstring& path) override { return open(PipeEnd::kRead, path); }
  bool openWriteEnd(const std::wstring& path) override { return open(PipeEnd::kWrite, path); }

  ReadStatus read(uint8_t* buffer, size_t size, size_t& transferred, Deadline deadline) override {
    transferred = 0;
    // With a deadline, bytes already waiting are taken at once; the wait
    // for more is bounded by poll. Without one, recv blocks as long as the
    // peer stays quiet.
    const int flags = deadline == kNoDeadline ? 0 : MSG_DONTWAIT;
    for (;;) {
      ssize_t n = ::recv(fd(PipeEnd::kRead).get(), buffer, size, flags);
      if (n > 0) {
        transferred = static_cast<size_t>(n);
        return ReadStatus::kData;
      }
      if (n == 0)
        return ReadStatus::kBrokenPipe;
      if (errno == EINTR)
        continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!waitReady(fd(PipeEnd::kRead).get(), POLLIN, deadline))
          return ReadStatus::kTimedOut;
        continue;
      }
      return errno == ECONNRESET ? ReadStatus::kBrokenPipe : ReadStatus::kFailed;
    }
  }

  WriteStatus write(const uint8_t* data,
                    size_t size,
                    size_t& transferred,
                    Deadline deadline) override {
    transferred = 0;
    // With a deadline the send must not block beyond it: it takes what
    // fits at once, and waits for room only as long as the deadline lets.
    const int flags = MSG_NOSIGNAL | (deadline == kNoDeadline ? 0 : MSG_DONTWAIT);
    for (;;) {
      // MSG_NOSIGNAL: a vanished peer is a failed write, not a SIGPIPE.
      ssize_t n = ::send(fd(PipeEnd::kWrite).get(), data, size, flags);
      if (n >= 0) {
        transferred = static_cast<size_t>(n);
        return WriteStatus::kDone;
      }
      if (errno == EINTR)
        continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        return WriteStatus::kFailed;
      if (!waitReady(fd(PipeEnd::kWrite).get(), POLLOUT, deadline))
        return WriteStatus::kTimedOut;
    }
  }

  void wake(PipeEnd end) override {
    if (fd(end).valid())
      ::shutdown(fd(end).get(), SHUT_RDWR);
  }

  void close(PipeEnd end) override { fd(end).reset(); }

  bool peerProcess(PipeEnd end, util::PinnedProcess& process) override {
    return fd(end).valid() && util::pinPipeServer(fd(end).get(), process);
  }

 private:
  util::ScopedFd& fd(PipeEnd end) { return fds_[static_cast<int>(end)]; }

  bool open(PipeEnd end, const std::wstring& path) {
    sockaddr_un address;
    socklen_t length;
    if (!util::abstractSocketAddress(path, address, length))
      return false;
    // Non-blocking while it connects: a listener whose backlog is full
    // (one that never accepts) makes a blocking connect wait for ever.
    util::ScopedFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket.valid())
      return false;
    // No listener yet is ECONNREFUSED (or ENOENT), a full backlog EAGAIN;
    // the caller retries. An interrupted connect is given up as well and
    // retried the same way.
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0)
      return false;
    const int flags = ::fcntl(socket.get(), F_GETFL);
    if (flags < 0 || ::fcntl(socket.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
      return false;
    fd(end) = std::move(socket);
    return true;
  }

  util::ScopedFd fds_[2];
};

}  // namespace

std::unique_ptr<PipeTransport> makeSystemPipeTransport() {
  return std::make_unique<SocketPipeTransport>();
}

}  // namespace ipc
