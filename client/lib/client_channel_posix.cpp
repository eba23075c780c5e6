// Linux client: each pipe is a listening Unix stream socket in the abstract
// namespace. The listener is closed once the helper is accepted, so a second
// connection to the same name is refused, as with a one-instance named pipe.
// Transfers are non-blocking and wait in poll, which carries the time limit.
//
// An abstract name has no owner and no permissions: any local user can see
// it in /proc/net/unix and connect. So each accepted connection is checked
// against the expected process id (SO_PEERCRED, taken at connect time), and
// a stranger's connection is closed while the listener stays open; closing
// the listener instead would free the name for the stranger to bind. The
// session expects its own child, which it does not reap while it waits, so
// that id cannot pass to another process meanwhile.
#include "client/lib/client_channel.h"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>

#include "client/lib/deadline.h"
#include "util/abstract_socket_posix.h"
#include "util/scoped_fd.h"

namespace kestrel_client {

struct ClientChannel::Native {
  util::ScopedFd listener[2];
  util::ScopedFd connection[2];
};

namespace {

int index(ClientPipe pipe) {
  return pipe == ClientPipe::kHelperReads ? 0 : 1;
}

// Waits for `events` on fd. kOk when they (or an error or hang-up, which the
// next call reports) arrived.
ClientResult waitFor(int fd, short events, const Deadline& deadline) {
  for (;;) {
    pollfd entry = {fd, events, 0};
    int n = ::poll(&entry, 1, deadline.remainingMs());
    if (n > 0)
      return ClientResult::kOk;
    if (n == 0)
      return ClientResult::kTimedOut;
    if (errno != EINTR)
      return ClientResult::kFailed;
  }
}

// True when the process at the other end of `fd` is `expected`, or when any
// process will do (0). A peer the kernel gives no id for is not expected.
bool isExpectedPeer(int fd, uint32_t expected) {
  if (expected == 0)
    return true;
  ucred credentials = {};
  socklen_t size = sizeof(credentials);
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 &&
         size == sizeof(credentials) && credentials.pid > 0 &&
         static_cast<uint32_t>(credentials.pid) == expected;
}

bool peerGone(int error) {
  return error == EPIPE || error == ECONNRESET || error == ENOTCONN;
}

}  // namespace

ClientChannel::ClientChannel() : native_(std::make_unique<Native>()) {}

ClientChannel::~ClientChannel() = default;

ClientResult ClientChannel::createPipe(const std::wstring& name, ClientPipe pipe) {
  const int i = index(pipe);
  if (native_->listener[i].valid() || native_->connection[i].valid())
    return ClientResult::kFailed;
  sockaddr_un address;
  socklen_t length;
  if (!util::abstractSocketAddress(pipePath(name, pipe), address, length))
    return ClientResult::kFailed;

  util::ScopedFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket.valid() ||
      ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
      ::listen(socket.get(), 1) != 0)
    return ClientResult::kFailed;
  native_->listener[i] = std::move(socket);
  return ClientResult::kOk;
}

ClientResult ClientChannel::waitForHelper(int timeoutMs) {
  Deadline deadline(timeoutMs);
  for (;;) {
    // Both pipes at once, so a stranger on either is dropped without delay.
    pollfd entries[2];
    int pipes[2];
    nfds_t count = 0;
    for (int i = 0; i < 2; ++i) {
      if (native_->listener[i].valid()) {
        entries[count] = {native_->listener[i].get(), POLLIN, 0};
        pipes[count++] = i;
      }
    }
    if (count == 0)
      return ClientResult::kOk;
    const int n = ::poll(entries, count, deadline.remainingMs());
    if (n == 0)
      return ClientResult::kTimedOut;
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return ClientResult::kFailed;
    }
    for (nfds_t k = 0; k < count; ++k) {
      if (entries[k].revents == 0)
        continue;
      const int i = pipes[k];
      util::ScopedFd connection(
          ::accept4(native_->listener[i].get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!connection.valid()) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
          return ClientResult::kFailed;
        continue;
      }
      // Anyone else's connection closes as `connection` goes.
      if (isExpectedPeer(connection.get(), expectedPeer_)) {
        native_->connection[i] = std::move(connection);
        native_->listener[i].reset();
      }
    }
  }
}

ClientResult ClientChannel::sendRaw(const std::string& bytes, int timeoutMs) {
  const int fd = native_->connection[index(ClientPipe::kHelperReads)].get();
  if (fd < 0)
    return ClientResult::kNotConnected;
  Deadline deadline(timeoutMs);
  size_t offset = 0;
  while (offset < bytes.size()) {
    ssize_t n =
        ::send(fd, bytes.data() + offset, bytes.size() - offset, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      offset += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR)
      continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      return peerGone(errno) ? ClientResult::kClosed : ClientResult::kFailed;
    ClientResult result = waitFor(fd, POLLOUT, deadline);
    if (result != ClientResult::kOk)
      return result;
  }
  return ClientResult::kOk;
}

ClientResult ClientChannel::readRaw(size_t count, std::string& bytes, int timeoutMs) {
  bytes.clear();
  const int fd = native_->connection[index(ClientPipe::kHelperWrites)].get();
  if (fd < 0)
    return ClientResult::kNotConnected;
  Deadline deadline(timeoutMs);
  std::string buffer(count, '\0');
  size_t offset = 0;
  while (offset < count) {
    ssize_t n = ::recv(fd, &buffer[offset], count - offset, MSG_DONTWAIT);
    if (n > 0) {
      offset += static_cast<size_t>(n);
      continue;
    }
    ClientResult result = ClientResult::kClosed;
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
      result = waitFor(fd, POLLIN, deadline);
    else if (n < 0 && !peerGone(errno))
      result = ClientResult::kFailed;
    if (result != ClientResult::kOk) {
      bytes.assign(buffer, 0, offset);
      return result;
    }
  }
  bytes.swap(buffer);
  return ClientResult::kOk;
}

void ClientChannel::disconnectPipe(ClientPipe pipe) {
  if (native_->connection[index(pipe)].valid())
    shutdown(native_->connection[index(pipe)].get(), SHUT_RDWR);
}

void ClientChannel::closePipe(ClientPipe pipe) {
  native_->listener[index(pipe)].reset();
  native_->connection[index(pipe)].reset();
}

void ClientChannel::close() {
  closePipe(ClientPipe::kHelperReads);
  closePipe(ClientPipe::kHelperWrites);
}

}  // namespace kestrel_client
