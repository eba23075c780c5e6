// Windows client: each pipe is the server end of a one-instance named pipe in
// byte mode, opened for overlapped I/O so that connecting, reading and
// writing can all be abandoned at a time limit. An abandoned operation is
// cancelled and waited for before its OVERLAPPED goes away.
#include "tools/client/client_channel.h"

#include <algorithm>
#include <limits>

#include "tools/client/deadline.h"
#include "util/scoped_handle_win.h"

namespace kestrel_client {

struct ClientChannel::Native {
  util::ScopedHandle pipe[2];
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

// One overlapped operation: `start` issues it with the OVERLAPPED and returns
// ERROR_SUCCESS, ERROR_IO_PENDING or its error. ERROR_PIPE_CONNECTED means done
// without a transfer. Pending operations end within the time limit or are
// cancelled.
template <typename Start>
ClientResult runOverlapped(HANDLE pipe, int timeoutMs, DWORD& transferred, Start start) {
  transferred = 0;
  util::ScopedHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event.valid())
    return ClientResult::kFailed;
  OVERLAPPED overlapped = {};
  overlapped.hEvent = event.get();
  DWORD error = start(&overlapped);
  if (error == ERROR_PIPE_CONNECTED)
    return ClientResult::kOk;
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

}  // namespace

ClientChannel::ClientChannel() : native_(std::make_unique<Native>()) {}

ClientChannel::~ClientChannel() = default;

ClientResult ClientChannel::createPipe(const std::wstring& name, ClientPipe pipe) {
  const int i = index(pipe);
  if (native_->pipe[i].valid())
    return ClientResult::kFailed;
  const DWORD access =
      (pipe == ClientPipe::kHelperReads ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND) |
      FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE;
  util::ScopedHandle handle(
      CreateNamedPipeW(pipePath(name, pipe).c_str(), access,
                       PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                       1, kBufferSize, kBufferSize, 0, nullptr));
  if (!handle.valid())
    return ClientResult::kFailed;
  native_->pipe[i] = std::move(handle);
  native_->connected[i] = false;
  return ClientResult::kOk;
}

ClientResult ClientChannel::waitForHelper(int timeoutMs) {
  Deadline deadline(timeoutMs);
  for (int i = 0; i < 2; ++i) {
    HANDLE pipe = native_->pipe[i].get();
    if (pipe == nullptr || native_->connected[i])
      continue;
    DWORD unused = 0;
    ClientResult result =
        runOverlapped(pipe, deadline.remainingMs(), unused, [pipe](OVERLAPPED* overlapped) {
          // An overlapped connect normally reports ERROR_IO_PENDING.
          if (ConnectNamedPipe(pipe, overlapped))
            return static_cast<DWORD>(ERROR_PIPE_CONNECTED);
          // ERROR_PIPE_CONNECTED: the helper opened the pipe before we began
          // to wait. ERROR_NO_DATA: it has closed it again already, which the
          // next transfer reports.
          DWORD error = GetLastError();
          return error == ERROR_NO_DATA ? static_cast<DWORD>(ERROR_PIPE_CONNECTED) : error;
        });
    if (result != ClientResult::kOk)
      return result;
    native_->connected[i] = true;
  }
  return ClientResult::kOk;
}

ClientResult ClientChannel::sendRaw(const std::string& bytes, int timeoutMs) {
  const int i = index(ClientPipe::kHelperReads);
  HANDLE pipe = native_->pipe[i].get();
  if (pipe == nullptr || !native_->connected[i])
    return ClientResult::kNotConnected;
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
  HANDLE pipe = native_->pipe[i].get();
  if (pipe == nullptr || !native_->connected[i])
    return ClientResult::kNotConnected;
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
