// Windows client: each pipe is the server end of a one-instance named pipe in
// byte mode, opened for overlapped I/O so that connecting, reading and
// writing can all be abandoned at a time limit. An abandoned operation is
// cancelled and waited for before its OVERLAPPED goes away.
//
// Who may hold the other end. The default security of a named pipe lets
// every user (and anonymous logons) open it for reading, so another user
// could take the one instance of NAME_OUT before the helper and read the
// token and the actions. The pipes therefore carry a DACL that admits only
// this user, SYSTEM and the Administrators (the helper runs as one of them),
// refuse remote clients, and are created with FILE_FLAG_FIRST_PIPE_INSTANCE
// (and checked) so that a name someone else made first is an error, not a
// second instance of their pipe where the helper could land on theirs.
// Within this user, each connection is checked against the expected process
// id and a stranger is disconnected. This client holds a handle to the
// helper it started, so the id cannot pass to another process meanwhile.
#include "client/lib/client_channel.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "client/lib/deadline.h"
#include "util/scoped_handle_win.h"

namespace kestrel_client {

struct ClientChannel::Native {
  util::ScopedFileHandle pipe[2];
  bool connected[2] = {false, false};
};

namespace {

constexpr DWORD kBufferSize = 4096;

int index(ClientPipe pipe) {
  return pipe == ClientPipe::kHelperReads ? 0 : 1;
}

bool peerGone(DWORD error) {
  return error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA || error == ERROR_PIPE_NOT_CONNECTED;
}

ClientResult fromError(DWORD error) {
  if (peerGone(error))
    return ClientResult::kClosed;
  if (error == ERROR_PIPE_LISTENING)
    return ClientResult::kNotConnected;
  return ClientResult::kFailed;
}

// One overlapped transfer: `start` issues it with the OVERLAPPED and returns
// ERROR_SUCCESS, ERROR_IO_PENDING or its error. Pending operations end within
// the time limit or are cancelled.
template <typename Start>
ClientResult runOverlapped(HANDLE pipe, int timeoutMs, DWORD& transferred, Start start) {
  transferred = 0;
  util::ScopedKernelHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event.valid())
    return ClientResult::kFailed;
  OVERLAPPED overlapped = {};
  overlapped.hEvent = event.get();
  DWORD error = start(&overlapped);
  if (error != ERROR_SUCCESS && error != ERROR_IO_PENDING)
    return fromError(error);
  if (error == ERROR_IO_PENDING &&
      WaitForSingleObject(event.get(), static_cast<DWORD>(timeoutMs)) != WAIT_OBJECT_0) {
    CancelIoEx(pipe, &overlapped);
    // Waits for the cancellation; the operation may have finished anyway.
    if (GetOverlappedResult(pipe, &overlapped, &transferred, TRUE))
      return ClientResult::kOk;
    error = GetLastError();
    return error == ERROR_OPERATION_ABORTED ? ClientResult::kTimedOut : fromError(error);
  }
  if (!GetOverlappedResult(pipe, &overlapped, &transferred, FALSE))
    return fromError(GetLastError());
  return ClientResult::kOk;
}

DWORD lastErrorUnless(BOOL ok) {
  return ok ? ERROR_SUCCESS : GetLastError();
}

DWORD clampToDword(size_t size) {
  return static_cast<DWORD>(std::min<size_t>(size, std::numeric_limits<DWORD>::max()));
}

// The pipes' security: a DACL with one allow entry each for this process's
// user, SYSTEM and the Administrators, and nothing for anyone else. Every
// part lives in this object, so nothing needs freeing on any path.
class PipeSecurity {
 public:
  bool build() {
    if (!readTokenUser())
      return false;
    DWORD systemSize = sizeof(system_);
    DWORD adminsSize = sizeof(admins_);
    if (!CreateWellKnownSid(WinLocalSystemSid, nullptr, system_, &systemSize) ||
        !CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins_, &adminsSize))
      return false;
    const PSID sids[] = {user(), system_, admins_};
    DWORD aclSize = sizeof(ACL);
    for (PSID sid : sids)
      aclSize += sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(sid);
    acl_.assign(aclSize / sizeof(DWORD) + 1, 0);
    PACL acl = reinterpret_cast<PACL>(acl_.data());
    if (!InitializeAcl(acl, static_cast<DWORD>(acl_.size() * sizeof(DWORD)), ACL_REVISION))
      return false;
    for (PSID sid : sids) {
      if (!AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid))
        return false;
    }
    if (!InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE))
      return false;
    attributes_.nLength = sizeof(attributes_);
    attributes_.lpSecurityDescriptor = &descriptor_;
    attributes_.bInheritHandle = FALSE;
    return true;
  }

  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

 private:
  bool readTokenUser() {
    util::ScopedKernelHandle token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.receive())) {
      // Nothing was opened, whatever the call left in the handle.
      token.release();
      return false;
    }
    DWORD size = 0;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    if (size < sizeof(TOKEN_USER))
      return false;
    // DWORD units keep the record and the SID inside it aligned.
    tokenUser_.assign(size / sizeof(DWORD) + 1, 0);
    return GetTokenInformation(token.get(), TokenUser, tokenUser_.data(),
                               static_cast<DWORD>(tokenUser_.size() * sizeof(DWORD)), &size) &&
           IsValidSid(user());
  }

  PSID user() { return reinterpret_cast<TOKEN_USER*>(tokenUser_.data())->User.Sid; }

  std::vector<DWORD> tokenUser_;
  DWORD system_[SECURITY_MAX_SID_SIZE / sizeof(DWORD)] = {};
  DWORD admins_[SECURITY_MAX_SID_SIZE / sizeof(DWORD)] = {};
  std::vector<DWORD> acl_;
  SECURITY_DESCRIPTOR descriptor_ = {};
  SECURITY_ATTRIBUTES attributes_ = {};
};

// True when the client of a connected pipe is `expected`, or when any
// process will do (0); otherwise the client is disconnected and the pipe is
// free for the next one. A client whose id the system does not give is not
// expected.
bool admitPeer(HANDLE pipe, uint32_t expected) {
  if (expected == 0)
    return true;
  ULONG processId = 0;
  if (GetNamedPipeClientProcessId(pipe, &processId) && processId == expected)
    return true;
  DisconnectNamedPipe(pipe);
  return false;
}

// One overlapped ConnectNamedPipe. Still pending when it goes away, it is
// cancelled and waited for before the OVERLAPPED goes.
class PendingConnect {
 public:
  enum class State { kConnected, kPending, kFailed };

  PendingConnect() = default;
  ~PendingConnect() { cancel(); }
  PendingConnect(const PendingConnect&) = delete;
  PendingConnect& operator=(const PendingConnect&) = delete;

  bool pending() const { return pending_; }
  HANDLE event() const { return event_.get(); }
  DWORD error() const { return error_; }

  State start(HANDLE pipe) {
    pipe_ = pipe;
    if (!event_.valid())
      event_.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event_.valid() || !ResetEvent(event_.get()))
      return failed(GetLastError());
    overlapped_ = {};
    overlapped_.hEvent = event_.get();
    if (ConnectNamedPipe(pipe, &overlapped_))
      return State::kConnected;
    const DWORD error = GetLastError();
    if (error == ERROR_IO_PENDING) {
      pending_ = true;
      return State::kPending;
    }
    // ERROR_PIPE_CONNECTED: a client opened the pipe before we began to
    // wait. ERROR_NO_DATA: it has closed it again already, which the next
    // transfer reports.
    if (error == ERROR_PIPE_CONNECTED || error == ERROR_NO_DATA)
      return State::kConnected;
    return failed(error);
  }

  // Once the event is set.
  State finish() {
    pending_ = false;
    DWORD unused = 0;
    if (GetOverlappedResult(pipe_, &overlapped_, &unused, FALSE))
      return State::kConnected;
    return failed(GetLastError());
  }

  // Ends a pending operation; kConnected when it completed all the same.
  State cancel() {
    if (!pending_)
      return State::kFailed;
    pending_ = false;
    CancelIoEx(pipe_, &overlapped_);
    DWORD unused = 0;
    if (GetOverlappedResult(pipe_, &overlapped_, &unused, TRUE))
      return State::kConnected;
    return failed(GetLastError());
  }

 private:
  State failed(DWORD error) {
    error_ = error;
    return State::kFailed;
  }

  HANDLE pipe_ = nullptr;
  util::ScopedKernelHandle event_;
  OVERLAPPED overlapped_ = {};
  bool pending_ = false;
  DWORD error_ = ERROR_SUCCESS;
};

}  // namespace

ClientChannel::ClientChannel() : native_(std::make_unique<Native>()) {}

ClientChannel::~ClientChannel() = default;

ClientResult ClientChannel::createPipe(const std::wstring& name, ClientPipe pipe) {
  const int i = index(pipe);
  if (native_->pipe[i].valid())
    return ClientResult::kFailed;
  PipeSecurity security;
  if (!security.build())
    return ClientResult::kFailed;
  const std::wstring path = pipePath(name, pipe);
  const DWORD access =
      (pipe == ClientPipe::kHelperReads ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND) |
      FILE_FLAG_OVERLAPPED;
  const DWORD mode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
  util::ScopedFileHandle handle(
      CreateNamedPipeW(path.c_str(), access | FILE_FLAG_FIRST_PIPE_INSTANCE, mode, 1, kBufferSize,
                       kBufferSize, 0, security.attributes()));
  if (!handle.valid())
    return ClientResult::kFailed;
  // Wine ignores FILE_FLAG_FIRST_PIPE_INSTANCE and hands out another
  // instance of a pipe someone else made first. Ours allows one instance,
  // so a second one must be refused; if it is not, the pipe is not ours.
  util::ScopedFileHandle second(CreateNamedPipeW(path.c_str(), access, mode, 1, kBufferSize,
                                                 kBufferSize, 0, security.attributes()));
  if (second.valid())
    return ClientResult::kFailed;
  native_->pipe[i] = std::move(handle);
  native_->connected[i] = false;
  return ClientResult::kOk;
}

ClientResult ClientChannel::waitForHelper(int timeoutMs) {
  using State = PendingConnect::State;
  Deadline deadline(timeoutMs);
  // Both pipes at once, so a stranger on either is dropped without delay.
  // Whatever is still pending on return is cancelled by the destructors.
  PendingConnect connects[2];
  for (;;) {
    HANDLE events[2];
    int pipes[2];
    DWORD count = 0;
    for (int i = 0; i < 2; ++i) {
      if (!native_->pipe[i].valid())
        continue;
      HANDLE pipe = native_->pipe[i].get();
      while (!native_->connected[i] && !connects[i].pending()) {
        const State state = connects[i].start(pipe);
        if (state == State::kFailed)
          return fromError(connects[i].error());
        if (state == State::kConnected)
          native_->connected[i] = admitPeer(pipe, expectedPeer_);
        // A stranger that keeps reconnecting must not hold us past the limit.
        if (!native_->connected[i] && !connects[i].pending() && deadline.remainingMs() == 0)
          return ClientResult::kTimedOut;
      }
      if (connects[i].pending()) {
        events[count] = connects[i].event();
        pipes[count++] = i;
      }
    }
    if (count == 0)
      return ClientResult::kOk;
    const DWORD waited =
        WaitForMultipleObjects(count, events, FALSE, static_cast<DWORD>(deadline.remainingMs()));
    if (waited == WAIT_TIMEOUT) {
      // An operation may have completed while being cancelled.
      for (DWORD k = 0; k < count; ++k) {
        const int i = pipes[k];
        if (connects[i].cancel() == State::kConnected)
          native_->connected[i] = admitPeer(native_->pipe[i].get(), expectedPeer_);
      }
      const bool all = (!native_->pipe[0].valid() || native_->connected[0]) &&
                       (!native_->pipe[1].valid() || native_->connected[1]);
      return all ? ClientResult::kOk : ClientResult::kTimedOut;
    }
    if (waited >= WAIT_OBJECT_0 + count)
      return ClientResult::kFailed;
    const int i = pipes[waited - WAIT_OBJECT_0];
    if (connects[i].finish() == State::kFailed)
      return fromError(connects[i].error());
    native_->connected[i] = admitPeer(native_->pipe[i].get(), expectedPeer_);
  }
}

ClientResult ClientChannel::sendRaw(const std::string& bytes, int timeoutMs) {
  const int i = index(ClientPipe::kHelperReads);
  if (!native_->pipe[i].valid() || !native_->connected[i])
    return ClientResult::kNotConnected;
  HANDLE pipe = native_->pipe[i].get();
  Deadline deadline(timeoutMs);
  size_t offset = 0;
  while (offset < bytes.size()) {
    const char* data = bytes.data() + offset;
    const DWORD size = clampToDword(bytes.size() - offset);
    DWORD written = 0;
    ClientResult result =
        runOverlapped(pipe, deadline.remainingMs(), written, [&](OVERLAPPED* overlapped) {
          return lastErrorUnless(WriteFile(pipe, data, size, nullptr, overlapped));
        });
    if (result != ClientResult::kOk)
      return result;
    offset += written;
  }
  return ClientResult::kOk;
}

ClientResult ClientChannel::readRaw(size_t count, std::string& bytes, int timeoutMs) {
  bytes.clear();
  const int i = index(ClientPipe::kHelperWrites);
  if (!native_->pipe[i].valid() || !native_->connected[i])
    return ClientResult::kNotConnected;
  HANDLE pipe = native_->pipe[i].get();
  Deadline deadline(timeoutMs);
  std::string buffer(count, '\0');
  size_t offset = 0;
  while (offset < count) {
    char* data = &buffer[offset];
    const DWORD size = clampToDword(count - offset);
    DWORD got = 0;
    ClientResult result =
        runOverlapped(pipe, deadline.remainingMs(), got, [&](OVERLAPPED* overlapped) {
          return lastErrorUnless(ReadFile(pipe, data, size, nullptr, overlapped));
        });
    offset += got;
    if (result != ClientResult::kOk) {
      bytes.assign(buffer, 0, offset);
      return result;
    }
  }
  bytes.swap(buffer);
  return ClientResult::kOk;
}

void ClientChannel::disconnectPipe(ClientPipe pipe) {
  if (native_->pipe[index(pipe)].valid())
    DisconnectNamedPipe(native_->pipe[index(pipe)].get());
  native_->connected[index(pipe)] = false;
}

void ClientChannel::closePipe(ClientPipe pipe) {
  native_->pipe[index(pipe)].reset();
  native_->connected[index(pipe)] = false;
}

void ClientChannel::close() {
  closePipe(ClientPipe::kHelperReads);
  closePipe(ClientPipe::kHelperWrites);
}

}  // namespace kestrel_client
