// Portable: no OS calls here, only the transport's.
#include "ipc/pipe_end_guard.h"

#include <chrono>

namespace ipc {
namespace {

// How often a close repeats its wake while a transfer is still in progress.
constexpr std::chrono::milliseconds kWakeInterval(10);

}  // namespace

bool PipeEndGuard::open(const std::wstring& path) {
  std::lock_guard<std::mutex> lock(lock_);
  if (open_)
    return false;
  bool opened =
      end_ == PipeEnd::kRead ? transport_.openReadEnd(path) : transport_.openWriteEnd(path);
  open_ = opened;
  return opened;
}

bool PipeEndGuard::present() {
  std::lock_guard<std::mutex> lock(lock_);
  return open_ && !closing_;
}

bool PipeEndGuard::enter() {
  std::lock_guard<std::mutex> lock(lock_);
  if (!open_ || closing_)
    return false;
  ++users_;
  return true;
}

bool PipeEndGuard::leave() {
  std::lock_guard<std::mutex> lock(lock_);
  --users_;
  if (users_ == 0)
    idle_.notify_all();
  return closing_;
}

ReadStatus PipeEndGuard::read(uint8_t* buffer,
                              size_t size,
                              size_t& transferred,
                              Deadline deadline) {
  transferred = 0;
  if (!enter())
    return ReadStatus::kFailed;
  ReadStatus status = transport_.read(buffer, size, transferred, deadline);
  if (leave() && (status == ReadStatus::kBrokenPipe || status == ReadStatus::kTimedOut))
    status = ReadStatus::kFailed;
  return status;
}

WriteStatus PipeEndGuard::write(const uint8_t* data,
                                size_t size,
                                size_t& transferred,
                                Deadline deadline) {
  transferred = 0;
  if (!enter())
    return WriteStatus::kFailed;
  WriteStatus status = transport_.write(data, size, transferred, deadline);
  if (leave() && status == WriteStatus::kTimedOut)
    status = WriteStatus::kFailed;
  return status;
}

void PipeEndGuard::close() {
  std::unique_lock<std::mutex> lock(lock_);
  if (!open_ || closing_)
    return;
  closing_ = true;
  while (users_ > 0) {
    // Under the lock the user cannot leave, so the wake reaches its transfer
    // and nothing else that thread might do afterwards.
    transport_.wake(end_);
    idle_.wait_for(lock, kWakeInterval);
  }
  transport_.close(end_);
  open_ = false;
  closing_ = false;
}

}  // namespace ipc
