// Linux transport: each "pipe" is a Unix stream socket in the abstract
// namespace whose name is the pipe path text in UTF-8; the peer listens on
// it. A blocked recv or send is woken with shutdown, which leaves the
// descriptor itself alone, so it is closed only once nobody can still be
// using it.
#include "ipc/pipe_transport.h"

#include <cerrno>
#include <sys/socket.h>

#include "util/abstract_socket_posix.h"
#include "util/scoped_fd.h"

namespace ipc {
namespace {

class SocketPipeTransport : public PipeTransport {
 public:
  bool openReadEnd(const std::wstring& path) override { return open(PipeEnd::kRead, path); }
  bool openWriteEnd(const std::wstring& path) override { return open(PipeEnd::kWrite, path); }

  ReadStatus read(uint8_t* buffer, size_t size, size_t& transferred) override {
    transferred = 0;
    for (;;) {
      ssize_t n = ::recv(fd(PipeEnd::kRead).get(), buffer, size, 0);
      if (n > 0) {
        transferred = static_cast<size_t>(n);
        return ReadStatus::kData;
      }
      if (n == 0)
        return ReadStatus::kBrokenPipe;
      if (errno == EINTR)
        continue;
      return errno == ECONNRESET ? ReadStatus::kBrokenPipe : ReadStatus::kFailed;
    }
  }

  bool write(const uint8_t* data, size_t size, size_t& transferred) override {
    transferred = 0;
    for (;;) {
      // MSG_NOSIGNAL: a vanished peer is a failed write, not a SIGPIPE.
      ssize_t n = ::send(fd(PipeEnd::kWrite).get(), data, size, MSG_NOSIGNAL);
      if (n >= 0) {
        transferred = static_cast<size_t>(n);
        return true;
      }
      if (errno != EINTR)
        return false;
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
    util::ScopedFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.valid())
      return false;
    // No listener yet is ECONNREFUSED (or ENOENT); the caller retries. An
    // interrupted connect is given up as well and retried the same way.
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0)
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
