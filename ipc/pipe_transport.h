// The byte transport under the channel: the helper's two pipe ends, opened
// as a client of pipes that the peer created. The system transport is a pair
// of Win32 named pipes on Windows and a pair of abstract-namespace Unix
// stream sockets on Linux; tests substitute their own to script short,
// empty and failed transfers.
//
// Threading contract, which CommBridgeImpl keeps: at most one read and one
// write are in progress at a time, each on its own end; open and close of an
// end never overlap a read or write on that end. wake is called from another
// thread while the end is open, typically while a read or write on it is in
// progress.
#ifndef KESTREL_IPC_PIPE_TRANSPORT_H_
#define KESTREL_IPC_PIPE_TRANSPORT_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "util/pinned_process.h"

namespace ipc {

enum class PipeEnd { kRead = 0, kWrite = 1 };

// A point on the monotonic clock by which a transfer must be done. The
// channel computes it from its own clock, which is the steady clock except in
// tests that drive a clock of their own.
using Deadline = std::chrono::steady_clock::time_point;
// For a read that may wait as long as the peer likes: an idle pipe.
constexpr Deadline kNoDeadline = Deadline::max();

enum class ReadStatus {
  kData,        // `transferred` bytes arrived; zero is possible
  kBrokenPipe,  // the peer has gone: end of stream or a reset connection
  kFailed,      // any other failure, including a read cut short by wake
  kTimedOut,    // nothing arrived before the deadline
};

enum class WriteStatus {
  kDone,      // `transferred` bytes were written; fewer than asked is possible
  kFailed,    // the write failed, including one cut short by wake
  kTimedOut,  // the peer took nothing before the deadline
};

class PipeTransport {
 public:
  virtual ~PipeTransport() = default;

  // Open the end as a client of the peer's pipe at `path` (full pipe path,
  // suffix included). False when the pipe is not there or cannot be opened
  // at once; nothing is left open then. Never waits for the peer: a peer
  // that does not accept the connection makes the open fail, and the
  // channel decides whether to try again.
  virtual bool openReadEnd(const std::wstring& path) = 0;
  virtual bool openWriteEnd(const std::wstring& path) = 0;

  // Blocks until some bytes arrive, the end fails or the deadline passes.
  // At most `size` bytes.
  virtual ReadStatus read(uint8_t* buffer, size_t size, size_t& transferred, Deadline deadline) = 0;
  // Blocks until some bytes were written, the write failed or the deadline
  // passed. `transferred` is what the system reported, even if more than
  // `size`.
  virtual WriteStatus write(const uint8_t* data,
                            size_t size,
                            size_t& transferred,
                            Deadline deadline) = 0;

  // Makes a read or write in progress on the end return soon; harmless when
  // none is in progress. May have to be repeated: a call that races with the
  // start of a transfer can be missed.
  virtual void wake(PipeEnd end) = 0;
  // Closes the end if it is open.
  virtual void close(PipeEnd end) = 0;

  // Pins the process on the other side of an open end: the one that created
  // the pipe (util::pinPipeServer). Called only while no transfer or close
  // can run on the end. A transport without processes (a test's scripted
  // one) cannot say.
  virtual bool peerProcess(PipeEnd, util::PinnedProcess&) { return false; }
};

// Win32 named pipes or Linux abstract Unix sockets.
std::unique_ptr<PipeTransport> makeSystemPipeTransport();

}  // namespace ipc

#endif  // KESTREL_IPC_PIPE_TRANSPORT_H_
