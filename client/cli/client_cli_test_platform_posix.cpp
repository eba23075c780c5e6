/*
 * Implements the test-side pipe and user hooks for Linux, where each client pipe is a stream Unix
 * socket in the abstract namespace. PeerEnd connects to that address the way the helper would, and
 * ForeignPipe binds and listens on it first to hold the name. Both build the address with
 * abstractAddress from the same pipePath, so they reach exactly the socket the client makes. The
 * user functions look up "nobody" and drop root to it, for tests of a connection from another
 * user.
 */
#include "client/cli/client_cli_test_platform.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "util/scoped_fd.h"
#include "util/text.h"

namespace client_test {
namespace {

using kestrel_client::ClientPipe;

// Fails when the path does not convert to UTF-8 or will not fit after the leading zero byte,
// leaving `address` unusable.
bool abstractAddress(const std::wstring& name,
                     ClientPipe pipe,
                     sockaddr_un& address,
                     socklen_t& length) {
  std::string path;
  // The limit is one byte short of sun_path because the first byte holds the zero that marks an
  // abstract name.
  if (!util::toUtf8(kestrel_client::pipePath(name, pipe), path) ||
      path.size() > sizeof(address.sun_path) - 1)
    return false;
  std::memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  // Byte 0 stays zero from the memset, which puts the name in the abstract namespace; the path
  // follows with no terminator.
  std::memcpy(address.sun_path + 1, path.data(), path.size());
  // An abstract name is exactly the bytes the length covers, so the length counts only the zero
  // byte and the path; e.g. a 20-byte path gives offsetof(sun_path) + 21, and counting all of
  // sun_path would name a different socket.
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
  return true;
}

}  // namespace

struct PeerEnd::Native {
  util::ScopedFd socket;
};

PeerEnd::PeerEnd() : native_(std::make_unique<Native>()) {}
PeerEnd::~PeerEnd() = default;

// A listening socket takes connections into its backlog at once, so there
// is nothing to wait for: the listener is there or it is not.
bool PeerEnd::open(const std::wstring& name, ClientPipe pipe, int) {
  sockaddr_un address;
  socklen_t length = 0;
  if (!abstractAddress(name, pipe, address, length))
    return false;
  // SOCK_CLOEXEC keeps the socket out of any process the test starts, so a child cannot hold the
  // connection open after this end closes.
  util::ScopedFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid() ||
      ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0)
    return false;
  native_->socket = std::move(socket);
  return true;
}

bool PeerEnd::write(const std::string& bytes) {
  size_t offset = 0;
  while (offset < bytes.size()) {
    const ssize_t n =
        ::send(native_->socket.get(), bytes.data() + offset, bytes.size() - offset, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    offset += static_cast<size_t>(n);
  }
  return true;
}

bool PeerEnd::read(size_t count, std::string& bytes) {
  bytes.assign(count, '\0');
  size_t offset = 0;
  while (offset < count) {
    const ssize_t n = ::recv(native_->socket.get(), &bytes[offset], count - offset, 0);
    if (n < 0 && errno == EINTR)
      continue;
    // A 0 from recv means the client closed before `count` bytes came; a short read counts as
    // failure, and `bytes` then holds zeros past what arrived.
    if (n <= 0)
      return false;
    offset += static_cast<size_t>(n);
  }
  return true;
}

// The sockets carry both ways, so either end sees the client's close as
// the end of the stream.
bool PeerEnd::waitUntilDropped() {
  char byte = 0;
  for (;;) {
    const ssize_t n = ::recv(native_->socket.get(), &byte, 1, 0);
    if (n < 0 && errno == EINTR)
      continue;
    // Only end of stream or a reset counts as dropped; a byte that arrives or any other error
    // gives false.
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }
}

struct ForeignPipe::Native {
  util::ScopedFd socket;
};

ForeignPipe::ForeignPipe() : native_(std::make_unique<Native>()) {}
ForeignPipe::~ForeignPipe() = default;

bool ForeignPipe::create(const std::wstring& name, ClientPipe pipe) {
  sockaddr_un address;
  socklen_t length = 0;
  if (!abstractAddress(name, pipe, address, length))
    return false;
  util::ScopedFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid() ||
      ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
      ::listen(socket.get(), 8) != 0)
    return false;
  native_->socket = std::move(socket);
  return true;
}

namespace {

// Fails when the lookup errors (also when the entry does not fit in the 4096-byte buffer), when
// there is no "nobody", or when it maps to uid 0, since becoming uid 0 would not leave root.
bool nobody(uid_t& uid, gid_t& gid) {
  passwd entry;
  passwd* found = nullptr;
  char buffer[4096];
  if (::getpwnam_r("nobody", &entry, buffer, sizeof(buffer), &found) != 0 || found == nullptr ||
      entry.pw_uid == 0)
    return false;
  uid = entry.pw_uid;
  gid = entry.pw_gid;
  return true;
}

}  // namespace

std::string noSignatureHint(const std::string& program) {
  return "no " + program + ".sig beside it";
}
const char kOtherTargetSignatureWord[] = "Authenticode";

const bool kVerifierChecksRootAndUsage = true;

bool canRunAsAnotherUser() {
  uid_t uid = 0;
  gid_t gid = 0;
  // Changing groups and user ids needs an effective uid of 0, so without it the drop could not
  // happen.
  return ::geteuid() == 0 && nobody(uid, gid);
}

// setuid as root sets the real, effective and saved ids together; the final setuid(0) must fail,
// and if it succeeds the process is root again and the result is false.
bool becomeAnotherUser() {
  uid_t uid = 0;
  gid_t gid = 0;
  if (!nobody(uid, gid))
    return false;
  // Groups first: once the user id is gone, so is the right to change them.
  if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
    return false;
  // For good: no way back to root.
  return ::getuid() == uid && ::geteuid() == uid && ::setuid(0) != 0;
}

}  // namespace client_test
