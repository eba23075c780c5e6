// The helper's channel to its client: two pipes the client created, opened
// as a client ("_OUT" read, "_IN" written), carrying packets of a 12-byte
// little-endian header (type, tag, payloadLength) and a UTF-8 payload that
// ends in a NUL counted in payloadLength. The format itself is in
// protocol/wire_format.h, shared with the client.
//
// Threads: the main thread calls everything public; a reader thread owned by
// the channel reads whole packets into the receive queue, so ReadPacket never
// blocks. SendPacket blocks while it writes. When the read pipe breaks, or a
// read or write fails for good, the channel queues a packet of type 4 with
// the text "Terminate channel" and closes both pipes; later ReadPacket calls
// deliver what is queued, then report -4. The channel never logs.
//
// Input from the peer is not trusted. A header whose payloadLength is 0 or
// above kMaxReceivedPayload ends the channel exactly as a broken pipe does,
// before anything is allocated for it; a payload without a NUL byte is
// decoded up to its received length. Nothing is ever read or decoded beyond
// the bytes that arrived. The receive queue is bounded (PacketQueue): a peer
// that writes faster than the session takes packets waits in its writes.
//
// A peer cannot park the channel by going quiet in the middle of a packet:
// once the first bytes of a packet have arrived, the rest must arrive within
// ChannelTiming::packetRest (about one second), and each packet the helper
// sends must be taken within ChannelTiming::write (about half a second),
// however many pieces either takes. Both are measured on a monotonic clock.
// A peer that misses either has its channel ended as for a broken pipe.
// Whenever the channel ends itself, DropReason() says why, so that the
// session can log it.
//
// Closing wakes a reader blocked in the pipe (see PipeEndGuard) and closes
// each pipe once, after no thread can be using it any more.
#ifndef KESTREL_IPC_COMM_BRIDGE_H_
#define KESTREL_IPC_COMM_BRIDGE_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "ipc/ipc_packet.h"
#include "ipc/packet_queue.h"
#include "ipc/pipe_end_guard.h"
#include "ipc/pipe_transport.h"
#include "ipc/reader_thread.h"
#include "protocol/wire_format.h"
#include "util/pinned_process.h"

// How long the channel lets its peer take, and the clock it measures with.
struct ChannelTiming {
  using Clock = std::chrono::steady_clock;
  // From the first bytes of a packet to its last.
  std::chrono::milliseconds packetRest{1000};
  // From the start of a send to its last byte taken by the peer.
  std::chrono::milliseconds write{500};
  // Tests drive a clock of their own; the channel otherwise reads the
  // steady clock.
  std::function<Clock::time_point()> now = &Clock::now;
};

// Why the channel ended itself; kNone while it has not.
enum class DropReason {
  kNone,
  kPeerClosed,    // the peer closed or disconnected its end
  kReadStalled,   // the rest of a packet did not arrive in time
  kWriteStalled,  // the peer did not take a packet in time
  kWriteFailed,   // the system refused a write
  kBadLength,     // a header announced no payload or one above the limit
  kOutOfMemory,   // the reader could not hold a packet
};
// The reason as the log says it: a short English phrase.
const wchar_t* dropReasonText(DropReason reason);

// What the channel's operations answer. The numbers are the channel's own
// and stay as they are: its callers log them as numbers.
enum class ChannelStatus : int {
  kOk = 0,
  kNoPacket = 1,          // nothing waiting
  kTextTooLong = 2,       // nothing written
  kAlreadyConnected = 5,  //
  kWriteFailed = -1,      // no write pipe, or a write failed
  kNotConnected = -4,     //
  kOpenFailed = -6,       // the pipes could not be opened
  kEmptyName = -7,        //
};
// The number a log line shows for the status.
constexpr int channelStatusCode(ChannelStatus status) {
  return static_cast<int>(status);
}
// The negative statuses: the channel failed or is gone. The positive ones
// other than kOk say that nothing was done, not that the channel broke.
constexpr bool isChannelFailure(ChannelStatus status) {
  return channelStatusCode(status) < 0;
}

class CommBridgeImpl {
 public:
  // Results, under the names callers have always spelled them with.
  using Status = ChannelStatus;
  static constexpr Status kOk = Status::kOk;
  static constexpr Status kNoPacket = Status::kNoPacket;
  static constexpr Status kTextTooLong = Status::kTextTooLong;
  static constexpr Status kAlreadyConnected = Status::kAlreadyConnected;
  static constexpr Status kWriteFailed = Status::kWriteFailed;
  static constexpr Status kNotConnected = Status::kNotConnected;
  static constexpr Status kOpenFailed = Status::kOpenFailed;
  static constexpr Status kEmptyName = Status::kEmptyName;

  // The limits of wire_format.h, as the channel applies them.
  static constexpr size_t kMaxSentPayload = wire::kMaxHelperSentPayload;
  static constexpr uint32_t kMaxReceivedPayload = wire::kMaxPeerPayload;
  // 10 ms apart: about one hour.
  static constexpr uint32_t kReadPipeOpenAttempts = 360000;

  // The process-wide channel on the system transport, created on first use.
  // Main thread only.
  static CommBridgeImpl* Instance();
  // Stops and deletes the process-wide channel (creating it first if there
  // is none), discarding what is still queued. Returns 0.
  static int DestroyInstance();

  // A channel of its own over `transport`; the process-wide one is made
  // this way with the system transport and the defaults.
  explicit CommBridgeImpl(std::unique_ptr<ipc::PipeTransport> transport,
                          uint32_t readPipeOpenAttempts = kReadPipeOpenAttempts,
                          ChannelTiming timing = ChannelTiming());
  // Stops the reader and closes what is open.
  virtual ~CommBridgeImpl();
  CommBridgeImpl(const CommBridgeImpl&) = delete;
  CommBridgeImpl& operator=(const CommBridgeImpl&) = delete;

  // kOk connected; kAlreadyConnected; kEmptyName; kOpenFailed: the pipes
  // could not be opened or the reader thread not started. Waits, holding
  // the send lock, for the read pipe to appear.
  Status Connect(const std::wstring& name);
  // The same, but gives up (kOpenFailed) once `patience` has passed on the
  // channel's clock without the read pipe being there, whatever attempts
  // are left.
  Status Connect(const std::wstring& name, std::chrono::milliseconds patience);
  // kOk sent; kTextTooLong (nothing written); kWriteFailed: no write pipe,
  // or a write failed and the channel is then closed; kNotConnected.
  Status SendPacket(const IPCPacket& packet);
  // kOk a packet was taken; kNoPacket none waiting (packet set to the empty
  // record); kNotConnected none waiting and not connected (packet
  // untouched).
  Status ReadPacket(IPCPacket& packet);
  // The same, but waits up to `timeout` for a packet or the end of the
  // channel, waking as soon as either arrives; kNoPacket only when the time
  // ran out.
  Status WaitForPacket(IPCPacket& packet, std::chrono::milliseconds timeout);
  // Stops the reader, closes both pipes and waits for the reader to end.
  // Returns 0.
  int Close();
  // Closes both pipes; the reader ends by itself.
  bool CloseHandles();
  // Queues a packet of type 4 with the text.
  void PostLocalPacket(const std::wstring& text);
  // Why the channel ended itself, once it has; kNone otherwise, and again
  // after a new Connect. Any thread.
  DropReason LastDropReason() const { return dropReason_.load(); }
  // The process that created the pipe of that end, pinned by Connect while
  // it opened the pipes; invalid when the system could not say. The peer's
  // identity comes from the kernel, never from what the peer sends. Main
  // thread only.
  const util::PinnedProcess& PeerProcess(ipc::PipeEnd end) const {
    return peers_[static_cast<int>(end)];
  }

 private:
  enum class ReadOutcome { kComplete, kStopped, kFailed };
  enum class WriteOutcome { kComplete, kTimedOut, kFailed };

  void ReaderThreadProc();
  // Reads count bytes of the packet being received. `deadline` is the
  // packet's: kNoDeadline until its first byte has arrived, then set.
  ReadOutcome ReadExact(uint8_t* buffer, size_t count, ipc::Deadline& deadline);
  WriteOutcome WriteExact(const uint8_t* data, size_t count);
  Status connectUntil(const std::wstring& name, ipc::Deadline deadline);
  // The reader's way out when the peer is gone or misbehaves.
  void breakChannel(DropReason reason);
  bool active() const { return running_.load() && connected_.load(); }
  // Stops the reader, closes both pipes and joins the reader.
  void shutDown();

  std::unique_ptr<ipc::PipeTransport> transport_;
  const uint32_t readPipeOpenAttempts_;
  const ChannelTiming timing_;
  std::atomic<DropReason> dropReason_{DropReason::kNone};
  std::wstring pipePath_;
  ipc::ReaderThread readerThread_;
  std::mutex sendLock_;
  std::atomic<bool> running_{false};
  std::atomic<bool> connected_{false};
  PacketQueue queue_;
  ipc::PipeEndGuard readPipe_;
  ipc::PipeEndGuard writePipe_;
  util::PinnedProcess peers_[2];
};

#endif  // KESTREL_IPC_COMM_BRIDGE_H_
