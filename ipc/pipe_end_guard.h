// One end of the transport as the main thread and the reader thread share
// it. Each transfer registers itself as a user of the end; close stops new
// transfers, wakes the one in progress (repeatedly, since a wake can race with
// the start of a transfer), waits for it to leave and only then closes the
// end in the transport. So an end is closed exactly once and never while a
// transfer is still using it.
#ifndef KESTREL_IPC_PIPE_END_GUARD_H_
#define KESTREL_IPC_PIPE_END_GUARD_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "ipc/pipe_transport.h"

namespace ipc {

class PipeEndGuard {
 public:
  PipeEndGuard(PipeTransport& transport, PipeEnd end) : transport_(transport), end_(end) {}
  PipeEndGuard(const PipeEndGuard&) = delete;
  PipeEndGuard& operator=(const PipeEndGuard&) = delete;

  // Opens the end in the transport; only while no transfer can be running.
  bool open(const std::wstring& path);
  // Open and not being closed.
  bool present();

  // kFailed without a read when the end is absent. A read that ends without
  // data after this side started closing the end reports kFailed: the peer
  // did not go away or stall, we closed.
  ReadStatus read(uint8_t* buffer, size_t size, size_t& transferred, Deadline deadline);
  // kFailed without a write when the end is absent; the same for a write
  // that timed out while the end was being closed.
  WriteStatus write(const uint8_t* data, size_t size, size_t& transferred, Deadline deadline);

  // Returns once the end is closed, or at once when it is absent or another
  // thread is already closing it. Must not be called by a thread that is
  // inside a transfer on this end.
  void close();

 private:
  bool enter();
  // True when the end was being closed while the transfer ran.
  bool leave();

  PipeTransport& transport_;
  const PipeEnd end_;
  std::mutex lock_;
  std::condition_variable idle_;
  bool open_ = false;
  bool closing_ = false;
  int users_ = 0;
};

}  // namespace ipc

#endif  // KESTREL_IPC_PIPE_END_GUARD_H_
