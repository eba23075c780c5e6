// Windows transport: the helper's ends of two Win32 named pipes, opened as
// synchronous client handles. A thread blocked in a synchronous ReadFile or
// WriteFile is woken with CancelSynchronousIo on that thread; closing the
// handle from another thread is no way to wake it (the handle value could be
// reused while the call is still running, and Wine even reports the local
// close as ERROR_BROKEN_PIPE). So each transfer records the thread that runs
// it, for the duration of the call only.
//
// A transfer with a deadline arms a timer of the default timer queue that,
// once the deadline has passed, cancels the transfer the same way, and
// repeats every few milliseconds until the transfer has ended (a cancel that
// comes just before the call starts would otherwise be lost). The pipes are
// opened with SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, so the peer
// that created them can identify the elevated helper but never act as it.
#include "ipc/pipe_transport.h"

#include <algorithm>
#include <chrono>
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

constexpr DWORD kPipeSecurityFlags = SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION;

// How often an expired deadline repeats its cancel.
constexpr DWORD kCancelRepeatMs = 10;

// Milliseconds from now until deadline, rounded up; 0 once it has passed.
DWORD millisecondsUntil(Deadline deadline) {
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= left.zero())
    return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<DWORD>(ms);
}

class NamedPipeTransport : public PipeTransport {
 public:
  bool openReadEnd(const std::wstring& path) override {
    return open(PipeEnd::kRead, path, GENERIC_READ);
  }
  bool openWriteEnd(const std::wstring& path) override {
    return open(PipeEnd::kWrite, path, GENERIC_WRITE);
  }

  ReadStatus read(uint8_t* buffer, size_t size, size_t& transferred, Deadline deadline) override {
    End& e = at(PipeEnd::kRead);
    DWORD n = 0;
    // Inside a packet the rest is usually there already: a read of what is
    // waiting cannot block, and needs no timer.
    DWORD waiting = 0;
    if (deadline != kNoDeadline &&
        PeekNamedPipe(e.pipe.get(), nullptr, 0, nullptr, &waiting, nullptr) && waiting > 0)
      deadline = kNoDeadline;
    if (!beginTransfer(e, deadline))
      return ReadStatus::kFailed;
    BOOL ok = ReadFile(e.pipe.get(), buffer, clampToDword(size), &n, nullptr);
    DWORD error = ok ? ERROR_SUCCESS : GetLastError();
    const bool timedOut = endTransfer(e);
    transferred = n;
    if (ok)
      return ReadStatus::kData;
    if (timedOut)
      return ReadStatus::kTimedOut;
    // A client that disconnects its server end instead of closing it leaves
    // ERROR_PIPE_NOT_CONNECTED; retrying that would never end, so it counts
    // as the peer going away too.
    return (error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED)
               ? ReadStatus::kBrokenPipe
               : ReadStatus::kFailed;
  }

  WriteStatus write(const uint8_t* data,
                    size_t size,
                    size_t& transferred,
                    Deadline deadline) override {
    End& e = at(PipeEnd::kWrite);
    DWORD n = 0;
    if (!beginTransfer(e, deadline))
      return WriteStatus::kFailed;
    BOOL ok = WriteFile(e.pipe.get(), data, clampToDword(size), &n, nullptr);
    const bool timedOut = endTransfer(e);
    transferred = n;
    if (ok)
      return WriteStatus::kDone;
    return timedOut ? WriteStatus::kTimedOut : WriteStatus::kFailed;
  }

  void wake(PipeEnd end) override {
    End& e = at(end);
    std::lock_guard<std::mutex> lock(e.threadLock);
    cancelLocked(e);  // by file handle when no thread handle could be made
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
    // The deadline timer of the transfer in progress, and whether it fired.
    HANDLE timer = nullptr;
    bool expired = false;
  };

  End& at(PipeEnd end) { return ends_[static_cast<int>(end)]; }

  bool open(PipeEnd end, const std::wstring& path, DWORD access) {
    // Without these flags the process that created the pipe could
    // impersonate the helper's elevated token.
    util::ScopedFileHandle pipe(CreateFileW(path.c_str(), access, 0, nullptr, OPEN_EXISTING,
                                            FILE_ATTRIBUTE_NORMAL | kPipeSecurityFlags, nullptr));
    if (!pipe.valid())
      return false;
    at(end).pipe = std::move(pipe);
    return true;
  }

  // Called on a timer-queue thread once the deadline has passed, and again
  // every kCancelRepeatMs until the transfer disarms the timer.
  static void CALLBACK deadlinePassed(PVOID parameter, BOOLEAN) {
    End& e = *static_cast<End*>(parameter);
    std::lock_guard<std::mutex> lock(e.threadLock);
    e.expired = true;
    cancelLocked(e);
  }

  static void cancelLocked(End& e) {
    if (e.thread.valid())
      CancelSynchronousIo(e.thread.get());
    else if (e.pipe.valid())
      CancelIoEx(e.pipe.get(), nullptr);
  }

  // False when a deadline could not be armed: the transfer is not tried,
  // since nothing could then bound it.
  static bool beginTransfer(End& e, Deadline deadline) {
    {
      // THREAD_TERMINATE is the right CancelSynchronousIo needs. Should the
      // duplicate fail, wake falls back to cancelling by file handle.
      std::lock_guard<std::mutex> lock(e.threadLock);
      DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(),
                      e.thread.receive(), THREAD_TERMINATE, FALSE, 0);
      e.expired = false;
    }
    if (deadline == kNoDeadline)
      return true;
    if (!CreateTimerQueueTimer(&e.timer, nullptr, deadlinePassed, &e, millisecondsUntil(deadline),
                               kCancelRepeatMs, WT_EXECUTEDEFAULT)) {
      e.timer = nullptr;
      endTransfer(e);
      return false;
    }
    return true;
  }

  // True when the deadline passed during the transfer.
  static bool endTransfer(End& e) {
    if (e.timer != nullptr) {
      // Waits for a callback still running, so none can touch e afterwards.
      DeleteTimerQueueTimer(nullptr, e.timer, INVALID_HANDLE_VALUE);
      e.timer = nullptr;
    }
    std::lock_guard<std::mutex> lock(e.threadLock);
    e.thread.reset();
    return e.expired;
  }

  End ends_[2];
};

}  // namespace

std::unique_ptr<PipeTransport> makeSystemPipeTransport() {
  return std::make_unique<NamedPipeTransport>();
}

}  // namespace ipc
