// Windows transport: the helper's ends of two Win32 named pipes, opened as
// synchronous client handles. A thread blocked in a synchronous ReadFile or
// WriteFile is woken with CancelSynchronousIo on that thread; closing the
// handle from another thread is no way to wake it (the handle value could be
// reused while the call is still running, and Wine even reports the local
// close as ERROR_BROKEN_PIPE). So each transfer records the thread that runs
// it, for the duration of the call only.
#include "ipc/pipe_transport.h"

#include <algorithm>
#include <limits>
#include <mutex>

#include "util/scoped_handle_win.h"

namespace ipc {
namespace {

// Transfers are capped to what a DWORD count can say; the channel never asks
// for more than a few KiB anyway.
DWORD clampToDword(size_t size) {
  return static_cast<DWORD>(std::min<size_t>(size, std::numeric_limits<DWORD>::max()));
}

class NamedPipeTransport : public PipeTransport {
 public:
  bool openReadEnd(const std::wstring& path) override {
    return open(PipeEnd::kRead, path, GENERIC_READ);
  }
  bool openWriteEnd(const std::wstring& path) override {
    return open(PipeEnd::kWrite, path, GENERIC_WRITE);
  }

  ReadStatus read(uint8_t* buffer, size_t size, size_t& transferred) override {
    End& e = at(PipeEnd::kRead);
    DWORD n = 0;
    beginTransfer(e);
    BOOL ok = ReadFile(e.pipe.get(), buffer, clampToDword(size), &n, nullptr);
    DWORD error = ok ? ERROR_SUCCESS : GetLastError();
    endTransfer(e);
    transferred = n;
    if (ok)
      return ReadStatus::kData;
    // A client that disconnects its server end instead of closing it leaves
    // ERROR_PIPE_NOT_CONNECTED; retrying that would never end, so it counts
    // as the peer going away too.
    return (error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED)
               ? ReadStatus::kBrokenPipe
               : ReadStatus::kFailed;
  }

  bool write(const uint8_t* data, size_t size, size_t& transferred) override {
    End& e = at(PipeEnd::kWrite);
    DWORD n = 0;
    beginTransfer(e);
    BOOL ok = WriteFile(e.pipe.get(), data, clampToDword(size), &n, nullptr);
    endTransfer(e);
    transferred = n;
    return ok != FALSE;
  }

  void wake(PipeEnd end) override {
    End& e = at(end);
    std::lock_guard<std::mutex> lock(e.threadLock);
    if (e.thread.valid())
      CancelSynchronousIo(e.thread.get());
    else if (e.pipe.valid())
      CancelIoEx(e.pipe.get(), nullptr);  // no thread handle could be made
  }

  void close(PipeEnd end) override { at(end).pipe.reset(); }

  bool peerProcess(PipeEnd end, util::PinnedProcess& process) override {
    return at(end).pipe.valid() && util::pinPipeServer(at(end).pipe.get(), process);
  }

 private:
  struct End {
    util::ScopedFileHandle pipe;
    std::mutex threadLock;
    // The thread inside ReadFile/WriteFile on this end, if any.
    util::ScopedKernelHandle thread;
  };

  End& at(PipeEnd end) { return ends_[static_cast<int>(end)]; }

  bool open(PipeEnd end, const std::wstring& path, DWORD access) {
    util::ScopedFileHandle pipe(CreateFileW(path.c_str(), access, 0, nullptr, OPEN_EXISTING,
                                            FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!pipe.valid())
      return false;
    at(end).pipe = std::move(pipe);
    return true;
  }

  static void beginTransfer(End& e) {
    // THREAD_TERMINATE is the right CancelSynchronousIo needs. Should the
    // duplicate fail, wake falls back to cancelling by file handle.
    std::lock_guard<std::mutex> lock(e.threadLock);
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(),
                    e.thread.receive(), THREAD_TERMINATE, FALSE, 0);
  }

  static void endTransfer(End& e) {
    std::lock_guard<std::mutex> lock(e.threadLock);
    e.thread.reset();
  }

  End ends_[2];
};

}  // namespace

std::unique_ptr<PipeTransport> makeSystemPipeTransport() {
  return std::make_unique<NamedPipeTransport>();
}

}  // namespace ipc
