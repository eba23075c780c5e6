// The channel's frame reader fed from the fuzz input through a scripted
// transport: the input is the byte stream of the read pipe, delivered in
// reads whose sizes (empty ones included), transient failures and early end
// also come from the input. The stream always ends in a broken pipe, so the
// reader thread must end by itself.
//
// Input: [setup] [n] [n read steps] [stream bytes...]
//   setup:          'r' the read pipe appears at the last attempt, 'R' it
//                   never does, 'w' the write pipe is missing; anything else
//                   opens both at once (each failed attempt costs 10 ms)
//   n:              number of read steps; after them the rest of the stream
//                   comes as one chunk, then a broken pipe
//   step >> 6 == 0: a chunk of (step & 63) bytes, 0 being an empty read
//   step >> 6 == 1: a chunk of 64 * (step & 63) + 64 bytes
//   step >> 6 == 2: a read that fails (the reader waits and reads again)
//   step >> 6 == 3: the pipe breaks here; the rest of the stream is unsent
// The reader pauses 10 ms after a read that brings nothing, so only the
// first two empty or failed reads are kept.
//
// Checked: the packets delivered are exactly the complete, well-formed
// frames the reader was served, in order, however many short reads they
// took; then one
// "Terminate channel" notice, and "not connected" straight after it, never
// before it; the reader ends within a time limit; each pipe end opened is
// closed exactly once and never while a read is in progress.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "ipc/comm_bridge.h"
#include "ipc/ipc_packet.h"
#include "ipc/pipe_transport.h"
#include "util/text.h"

namespace {

constexpr uint32_t kOpenAttempts = 3;
constexpr int kMaxIdleReads = 2;
constexpr auto kTimeLimit = std::chrono::seconds(10);

struct ReadStep {
  enum Kind { kBytes, kFailed } kind = kBytes;
  std::string data;  // kBytes; empty is an empty read
};

// What the channel did to the transport; checked once the channel is gone.
struct TransportState {
  std::mutex lock;
  std::deque<ReadStep> reads;
  uint32_t readOpenFailures = 0;
  bool writeOpenFails = false;

  int opens[2] = {0, 0};
  int closes[2] = {0, 0};
  bool open[2] = {false, false};
  bool busy[2] = {false, false};
  bool closedWhileBusy = false;
  bool closedTwice = false;
  bool readWhileClosed = false;
};

// Never blocks: every read is answered from the script at once, and a read
// past its end reports a broken pipe.
class FuzzTransport : public ipc::PipeTransport {
 public:
  explicit FuzzTransport(std::shared_ptr<TransportState> state) : state_(std::move(state)) {}

  bool openReadEnd(const std::wstring&) override {
    std::lock_guard<std::mutex> lock(state_->lock);
    if (state_->readOpenFailures > 0) {
      --state_->readOpenFailures;
      return false;
    }
    return opened(0);
  }

  bool openWriteEnd(const std::wstring&) override {
    std::lock_guard<std::mutex> lock(state_->lock);
    return state_->writeOpenFails ? false : opened(1);
  }

  ipc::ReadStatus read(uint8_t* buffer, size_t size, size_t& transferred, ipc::Deadline) override {
    transferred = 0;
    ipc::ReadStatus status = ipc::ReadStatus::kBrokenPipe;
    {
      std::lock_guard<std::mutex> lock(state_->lock);
      state_->readWhileClosed |= !state_->open[0];
      state_->busy[0] = true;
      if (!state_->reads.empty()) {
        ReadStep& step = state_->reads.front();
        if (step.kind == ReadStep::kBytes) {
          transferred = std::min(size, step.data.size());
          std::memcpy(buffer, step.data.data(), transferred);
          step.data.erase(0, transferred);
          if (step.data.empty())
            state_->reads.pop_front();
          status = ipc::ReadStatus::kData;
        } else if (step.kind == ReadStep::kFailed) {
          state_->reads.pop_front();
          status = ipc::ReadStatus::kFailed;
        }
      }
    }
    // Lets a close from the main thread try to slip in while the read is
    // still in progress.
    std::this_thread::yield();
    std::lock_guard<std::mutex> lock(state_->lock);
    state_->busy[0] = false;
    return status;
  }

  ipc::WriteStatus write(const uint8_t*, size_t size, size_t& transferred, ipc::Deadline) override {
    transferred = size;
    return ipc::WriteStatus::kDone;
  }

  void wake(ipc::PipeEnd) override {}

  void close(ipc::PipeEnd end) override {
    std::lock_guard<std::mutex> lock(state_->lock);
    const int i = static_cast<int>(end);
    state_->closedWhileBusy |= state_->busy[i];
    state_->closedTwice |= !state_->open[i];
    state_->open[i] = false;
    ++state_->closes[i];
  }

 private:
  bool opened(int i) {
    state_->open[i] = true;
    ++state_->opens[i];
    return true;
  }

  std::shared_ptr<TransportState> state_;
};

uint32_t le32(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i)
    value |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + i])) << (8 * i);
  return value;
}

// The packets a well-behaved reader makes of the bytes it was served: every
// complete frame up to the first header with an unacceptable length.
std::vector<IPCPacket> expectedPackets(const std::string& served) {
  std::vector<IPCPacket> packets;
  size_t at = 0;
  while (served.size() - at >= wire::kHeaderSize) {
    const uint32_t length = le32(served, at + 8);
    if (length == 0 || length > CommBridgeImpl::kMaxReceivedPayload)
      break;
    if (served.size() - at - wire::kHeaderSize < length)
      break;
    std::string payload = served.substr(at + wire::kHeaderSize, length);
    payload.resize(std::min(payload.size(), payload.find('\0')));
    IPCPacket packet;
    packet.type = le32(served, at);
    packet.tag = le32(served, at + 4);
    util::fromUtf8(payload, packet.text);
    packet.length = static_cast<uint32_t>(2 * util::utf16Length(packet.text) + 2);
    packets.push_back(packet);
    at += wire::kHeaderSize + length;
  }
  return packets;
}

std::string describe(const IPCPacket& packet) {
  return "type " + std::to_string(packet.type) + " tag " + std::to_string(packet.tag) + " length " +
         std::to_string(packet.length) + " text " + fuzz_support::describe(packet.text);
}

bool samePacket(const IPCPacket& a, const IPCPacket& b) {
  return a.type == b.type && a.tag == b.tag && a.length == b.length && a.text == b.text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2)
    return 0;
  auto state = std::make_shared<TransportState>();
  state->readOpenFailures = data[0] == 'r' ? kOpenAttempts - 1 : data[0] == 'R' ? kOpenAttempts : 0;
  state->writeOpenFails = data[0] == 'w';
  const size_t stepCount = std::min<size_t>(data[1], size - 2);
  const uint8_t* steps = data + 2;
  const std::string stream(reinterpret_cast<const char*>(data + 2 + stepCount),
                           size - 2 - stepCount);

  // The script, and the part of the stream it serves before the pipe breaks.
  size_t at = 0;
  bool broken = false;
  int idleReads = 0;
  for (size_t i = 0; i < stepCount && !broken; ++i) {
    const uint8_t step = steps[i];
    const int kind = step >> 6;
    if (kind == 3) {
      broken = true;
      continue;
    }
    const size_t want = kind == 0 ? (step & 63) : kind == 1 ? 64 * (step & 63) + 64 : 0;
    const size_t take = std::min(want, stream.size() - at);
    if (take == 0 && ++idleReads > kMaxIdleReads)
      continue;
    if (kind == 2) {
      state->reads.push_back({ReadStep::kFailed, std::string()});
      continue;
    }
    state->reads.push_back({ReadStep::kBytes, stream.substr(at, take)});
    at += take;
  }
  if (!broken && at < stream.size()) {
    state->reads.push_back({ReadStep::kBytes, stream.substr(at)});
    at = stream.size();
  }
  const std::vector<IPCPacket> expected = expectedPackets(stream.substr(0, at));
  // However many pieces a frame comes in, it must come through: the time a
  // frame may take is set far beyond what any run takes.
  ChannelTiming timing;
  timing.packetRest = std::chrono::hours(1);
  auto channel = std::make_unique<CommBridgeImpl>(std::make_unique<FuzzTransport>(state),
                                                  kOpenAttempts, timing);
  const ChannelStatus connected = channel->Connect(L"fuzz");
  const bool shouldConnect = data[0] != 'R' && data[0] != 'w';
  FUZZ_REQUIRE(connected == (shouldConnect ? CommBridgeImpl::kOk : CommBridgeImpl::kOpenFailed),
               "Connect result", std::to_string(channelStatusCode(connected)));

  IPCPacket packet;
  if (connected != CommBridgeImpl::kOk) {
    FUZZ_REQUIRE(channel->ReadPacket(packet) == CommBridgeImpl::kNotConnected,
                 "ReadPacket after a failed Connect");
  } else {
    IPCPacket notice;
    notice.type = wire::kLocalPacketType;
    notice.tag = wire::kSessionPacketTag;
    notice.text = wire::kTerminateChannelText;
    notice.length = static_cast<uint32_t>(2 * notice.text.size() + 2);

    const auto start = std::chrono::steady_clock::now();
    size_t received = 0;
    bool noticed = false;
    for (;;) {
      packet = IPCPacket();
      const ChannelStatus result = channel->ReadPacket(packet);
      if (result == CommBridgeImpl::kNotConnected) {
        FUZZ_REQUIRE(noticed, "not connected before the Terminate channel notice");
        break;
      }
      FUZZ_REQUIRE(!noticed, "a packet or \"nothing yet\" after the Terminate channel notice");
      if (result == CommBridgeImpl::kNoPacket) {
        FUZZ_REQUIRE(std::chrono::steady_clock::now() - start < kTimeLimit,
                     "the reader did not end after a broken pipe");
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        continue;
      }
      FUZZ_REQUIRE(result == CommBridgeImpl::kOk, "ReadPacket result",
                   std::to_string(channelStatusCode(result)));
      const bool isNotice = samePacket(packet, notice);
      if (received < expected.size() && samePacket(packet, expected[received])) {
        ++received;
        continue;
      }
      if (!isNotice && received < expected.size()) {
        fuzz_support::fail("packet differs from the frame sent",
                           describe(packet) + " instead of " + describe(expected[received]));
      }
      FUZZ_REQUIRE(isNotice, "expected the Terminate channel notice", describe(packet));
      noticed = true;
    }
    FUZZ_REQUIRE(received == expected.size(), "frames lost",
                 std::to_string(received) + " of " + std::to_string(expected.size()));
  }

  channel.reset();
  std::lock_guard<std::mutex> lock(state->lock);
  for (int i = 0; i < 2; ++i) {
    FUZZ_REQUIRE(state->opens[i] == state->closes[i], "an open pipe end was not closed once");
    FUZZ_REQUIRE(!state->open[i], "a pipe end is still open");
  }
  FUZZ_REQUIRE(!state->closedWhileBusy, "a pipe end was closed during a read");
  FUZZ_REQUIRE(!state->closedTwice, "a pipe end was closed twice");
  FUZZ_REQUIRE(!state->readWhileClosed, "a read on a closed pipe end");
  return 0;
}
