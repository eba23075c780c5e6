// A pipe transport whose peer is a script: what each read delivers and how
// each write is taken, with a clock of its own that the channel can read
// too. Drives CommBridgeImpl, and whatever runs on top of it, through
// transfers a real pipe rarely produces, without a peer process.
#ifndef KESTREL_TESTS_SUPPORT_SCRIPTED_TRANSPORT_H_
#define KESTREL_TESTS_SUPPORT_SCRIPTED_TRANSPORT_H_

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ipc/pipe_transport.h"
#include "util/pinned_process.h"

namespace testing_support {

// The scripted transport's time runs on a clock of its own, which the
// channel reads too: a step says how long it takes, and a read or write
// whose step would end after its deadline gives up at the deadline, as a
// real pipe does. Nothing waits for real time.
struct ReadStep {
  enum Kind { kBytes, kBroken, kFailed } kind = kBytes;
  std::string data;  // kBytes; empty means an empty read
  int ms = 0;        // time the step takes before it is delivered
};

inline ReadStep chunk(const std::string& data, int ms = 0) {
  return {ReadStep::kBytes, data, ms};
}

// Splits into pieces of `size` bytes, each taking `ms`.
inline std::vector<ReadStep> pieces(const std::string& data, size_t size, int ms = 0) {
  std::vector<ReadStep> steps;
  for (size_t i = 0; i < data.size(); i += size)
    steps.push_back(chunk(data.substr(i, size), ms));
  return steps;
}

struct WriteReply {
  bool ok;
  size_t count;
  int ms = 0;  // time the write takes
};

// What the channel did to the transport; inspected after it is gone.
struct TransportLog {
  std::mutex lock;
  std::condition_variable changed;

  // The clock the transport and the channel share, in milliseconds.
  std::atomic<int64_t> nowMs{0};
  using Clock = std::chrono::steady_clock;
  Clock::time_point now() const { return Clock::time_point(std::chrono::milliseconds(nowMs)); }
  // Advances the clock by ms, or to the deadline if that comes first; false
  // then.
  bool spend(int ms, ipc::Deadline deadline) {
    const Clock::time_point end = now() + std::chrono::milliseconds(ms);
    if (deadline != ipc::kNoDeadline && end > deadline) {
      nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(deadline.time_since_epoch())
                  .count();
      return false;
    }
    nowMs += ms;
    return true;
  }

  // Script.
  int readOpenFailures = 0;  // the first N opens of the read end fail; -1: all
  int failedOpenMs = 0;      // time a failed open of the read end takes
  bool writeOpenFails = false;
  std::deque<ReadStep> reads;
  std::function<WriteReply(int call, size_t asked)> onWrite;
  // The process on the other side of an end; none when unset.
  std::function<bool(ipc::PipeEnd, util::PinnedProcess&)> peer;

  // Record.
  std::vector<std::wstring> openedPaths;
  int readOpenCalls = 0;
  int opens[2] = {0, 0};
  int closes[2] = {0, 0};
  bool open[2] = {false, false};
  bool busy[2] = {false, false};
  bool wakeWaiting[2] = {false, false};
  bool closedWhileBusy = false;
  bool closedTwice = false;
  size_t largestReadRequest = 0;
  int writeCalls = 0;
  std::string written;
};

// Reads with nothing scripted block like an idle pipe until woken. A woken
// read reports a broken pipe, as Linux does after shutdown and Wine after a
// local close, so a channel that mistook its own close for the peer's would
// queue a second notice.
class ScriptedTransport : public ipc::PipeTransport {
 public:
  explicit ScriptedTransport(std::shared_ptr<TransportLog> log) : log_(std::move(log)) {}

  bool openReadEnd(const std::wstring& path) override {
    std::lock_guard<std::mutex> lock(log_->lock);
    ++log_->readOpenCalls;
    if (log_->readOpenFailures < 0 || log_->readOpenCalls <= log_->readOpenFailures) {
      log_->nowMs += log_->failedOpenMs;
      return false;
    }
    return opened(0, path);
  }

  bool openWriteEnd(const std::wstring& path) override {
    std::lock_guard<std::mutex> lock(log_->lock);
    return log_->writeOpenFails ? false : opened(1, path);
  }

  ipc::ReadStatus read(uint8_t* buffer,
                       size_t size,
                       size_t& transferred,
                       ipc::Deadline deadline) override {
    std::unique_lock<std::mutex> lock(log_->lock);
    TransportLog& log = *log_;
    transferred = 0;
    log.busy[0] = true;
    log.largestReadRequest = std::max(log.largestReadRequest, size);
    log.changed.notify_all();
    log.changed.wait(lock, [&] { return log.wakeWaiting[0] || !log.reads.empty(); });
    log.busy[0] = false;
    if (log.wakeWaiting[0]) {
      log.wakeWaiting[0] = false;
      return ipc::ReadStatus::kBrokenPipe;
    }
    ReadStep& step = log.reads.front();
    if (!log.spend(step.ms, deadline))
      return ipc::ReadStatus::kTimedOut;  // the channel ends; the rest stays unread
    step.ms = 0;
    if (step.kind != ReadStep::kBytes) {
      ReadStep::Kind kind = step.kind;
      log.reads.pop_front();
      return kind == ReadStep::kBroken ? ipc::ReadStatus::kBrokenPipe : ipc::ReadStatus::kFailed;
    }
    transferred = std::min(size, step.data.size());
    std::copy(step.data.begin(), step.data.begin() + transferred, buffer);
    step.data.erase(0, transferred);
    if (step.data.empty())
      log.reads.pop_front();
    return ipc::ReadStatus::kData;
  }

  ipc::WriteStatus write(const uint8_t* data,
                         size_t size,
                         size_t& transferred,
                         ipc::Deadline deadline) override {
    std::lock_guard<std::mutex> lock(log_->lock);
    WriteReply reply =
        log_->onWrite ? log_->onWrite(log_->writeCalls, size) : WriteReply{true, size};
    ++log_->writeCalls;
    transferred = 0;
    if (!log_->spend(reply.ms, deadline))
      return ipc::WriteStatus::kTimedOut;
    transferred = reply.count;
    if (!reply.ok)
      return ipc::WriteStatus::kFailed;
    log_->written.append(reinterpret_cast<const char*>(data), std::min(size, reply.count));
    return ipc::WriteStatus::kDone;
  }

  void wake(ipc::PipeEnd end) override {
    std::lock_guard<std::mutex> lock(log_->lock);
    log_->wakeWaiting[static_cast<int>(end)] = true;
    log_->changed.notify_all();
  }

  bool peerProcess(ipc::PipeEnd end, util::PinnedProcess& process) override {
    std::function<bool(ipc::PipeEnd, util::PinnedProcess&)> peer;
    {
      std::lock_guard<std::mutex> lock(log_->lock);
      peer = log_->peer;
    }
    return peer && peer(end, process);
  }

  void close(ipc::PipeEnd end) override {
    std::lock_guard<std::mutex> lock(log_->lock);
    const int i = static_cast<int>(end);
    log_->closedWhileBusy |= log_->busy[i];
    log_->closedTwice |= !log_->open[i];
    log_->open[i] = false;
    log_->wakeWaiting[i] = false;
    ++log_->closes[i];
  }

 private:
  bool opened(int i, const std::wstring& path) {
    log_->openedPaths.push_back(path);
    log_->open[i] = true;
    ++log_->opens[i];
    return true;
  }

  std::shared_ptr<TransportLog> log_;
};

}  // namespace testing_support

#endif  // KESTREL_TESTS_SUPPORT_SCRIPTED_TRANSPORT_H_
