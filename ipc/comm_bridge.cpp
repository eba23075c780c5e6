// Portable channel logic. Must stay free of OS calls: the pipes are reached
// through ipc::PipeTransport and the thread through ipc::ReaderThread.
#include "ipc/comm_bridge.h"

#include <chrono>
#include <new>
#include <string>
#include <thread>
#include <utility>

#include "protocol/wire_format.h"
#include "util/text.h"

namespace {

CommBridgeImpl* g_instance = nullptr;

void sleepMs(int milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

constexpr int kRetryPauseMs = 10;

// A packet the channel makes itself; the queue works out its length.
IPCPacket localPacket(const std::wstring& text) {
  IPCPacket packet;
  packet.type = wire::kLocalPacketType;
  packet.tag = wire::kSessionPacketTag;
  packet.text = text;
  return packet;
}

}  // namespace

const wchar_t* dropReasonText(DropReason reason) {
  switch (reason) {
    case DropReason::kNone:
      break;
    case DropReason::kPeerClosed:
      return L"the client closed its end of the pipes";
    case DropReason::kReadStalled:
      return L"the client did not send the rest of a packet in time";
    case DropReason::kWriteStalled:
      return L"the client did not take a packet in time";
    case DropReason::kWriteFailed:
      return L"a write to the client failed";
    case DropReason::kBadLength:
      return L"a packet header announced an invalid payload length";
    case DropReason::kOutOfMemory:
      return L"out of memory while receiving a packet";
  }
  return L"not ended";
}

CommBridgeImpl* CommBridgeImpl::Instance() {
  if (g_instance == nullptr)
    g_instance = new CommBridgeImpl(ipc::makeSystemPipeTransport());
  return g_instance;
}

int CommBridgeImpl::DestroyInstance() {
  CommBridgeImpl* instance = Instance();
  instance->shutDown();
  delete instance;
  g_instance = nullptr;
  return 0;
}

CommBridgeImpl::CommBridgeImpl(std::unique_ptr<ipc::PipeTransport> transport,
                               uint32_t readPipeOpenAttempts,
                               ChannelTiming timing)
    : transport_(std::move(transport)),
      readPipeOpenAttempts_(readPipeOpenAttempts),
      timing_(std::move(timing)),
      readPipe_(*transport_, ipc::PipeEnd::kRead),
      writePipe_(*transport_, ipc::PipeEnd::kWrite) {}

CommBridgeImpl::~CommBridgeImpl() {
  shutDown();
}

void CommBridgeImpl::shutDown() {
  running_ = false;
  queue_.stop();
  writePipe_.close();
  readPipe_.close();
  connected_ = false;
  readerThread_.join();
}

CommBridgeImpl::Status CommBridgeImpl::Connect(const std::wstring& name) {
  return connectUntil(name, ipc::kNoDeadline);
}

CommBridgeImpl::Status CommBridgeImpl::Connect(const std::wstring& name,
                                               std::chrono::milliseconds patience) {
  return connectUntil(name, timing_.now() + patience);
}

CommBridgeImpl::Status CommBridgeImpl::connectUntil(const std::wstring& name,
                                                    ipc::Deadline deadline) {
  std::lock_guard<std::mutex> lock(sendLock_);
  if (connected_)
    return kAlreadyConnected;
  // A reader left from a broken connection has seen `connected` false and is
  // ending; it must be gone before a new one shares the pipes.
  readerThread_.join();
  queue_.clear();
  dropReason_ = DropReason::kNone;
  for (util::PinnedProcess& peer : peers_)
    peer = util::PinnedProcess();
  if (name.empty())
    return kEmptyName;
  pipePath_ = wire::kPipePrefix + name;

  for (uint32_t attempt = 1;; ++attempt) {
    if (readPipe_.open(pipePath_ + wire::kHelperReadsSuffix))
      break;
    if (attempt >= readPipeOpenAttempts_ || timing_.now() >= deadline)
      return kOpenFailed;
    sleepMs(kRetryPauseMs);
  }
  if (!writePipe_.open(pipePath_ + wire::kHelperWritesSuffix)) {
    Close();
    return kOpenFailed;
  }
  // Before the reader starts: nothing else uses the ends yet.
  for (ipc::PipeEnd end : {ipc::PipeEnd::kRead, ipc::PipeEnd::kWrite})
    transport_->peerProcess(end, peers_[static_cast<int>(end)]);
  connected_ = true;
  running_ = true;
  if (!readerThread_.start([this] { ReaderThreadProc(); })) {
    running_ = false;
    Close();
    return kOpenFailed;
  }
  return kOk;
}

CommBridgeImpl::Status CommBridgeImpl::SendPacket(const IPCPacket& packet) {
  std::lock_guard<std::mutex> lock(sendLock_);
  // A stopped queue is a channel being closed, even before the flag says so:
  // whoever was told of the end must not then be told a send was tried.
  if (!connected_ || queue_.stopped())
    return kNotConnected;
  std::string payload;
  util::toUtf8(packet.text, payload);
  const size_t length = payload.size() + 1;
  if (length > kMaxSentPayload)
    return kTextTooLong;
  if (!writePipe_.present())
    return kWriteFailed;

  // Header and payload leave in one write, so that the peer wakes once for
  // the packet; the string's own NUL is the payload's last byte.
  std::string bytes(wire::kHeaderSize, '\0');
  wire::encodeHeader({packet.type, packet.tag, static_cast<uint32_t>(length)},
                     reinterpret_cast<uint8_t*>(&bytes[0]));
  bytes.append(payload.c_str(), length);
  const WriteOutcome written =
      WriteExact(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  if (written != WriteOutcome::kComplete) {
    breakChannel(written == WriteOutcome::kTimedOut ? DropReason::kWriteStalled
                                                    : DropReason::kWriteFailed);
    return kWriteFailed;
  }
  return kOk;
}

CommBridgeImpl::WriteOutcome CommBridgeImpl::WriteExact(const uint8_t* data, size_t count) {
  // However many pieces the peer takes it in, the whole packet must be
  // taken by the deadline: a peer that stops reading cannot hold the
  // session, which waits in this call, for longer.
  const ipc::Deadline deadline = timing_.now() + timing_.write;
  size_t offset = 0;
  for (;;) {
    const size_t missing = count - offset;
    size_t written = 0;
    const ipc::WriteStatus status = writePipe_.write(data + offset, missing, written, deadline);
    if (status == ipc::WriteStatus::kTimedOut)
      return WriteOutcome::kTimedOut;
    if (status != ipc::WriteStatus::kDone || written > missing)
      return WriteOutcome::kFailed;
    if (written == missing)
      return WriteOutcome::kComplete;
    // The next write waits in the pipe for room; no pause of our own.
    offset += written;
    if (timing_.now() >= deadline)
      return WriteOutcome::kTimedOut;
  }
}

CommBridgeImpl::Status CommBridgeImpl::ReadPacket(IPCPacket& packet) {
  return WaitForPacket(packet, std::chrono::milliseconds(0));
}

CommBridgeImpl::Status CommBridgeImpl::WaitForPacket(IPCPacket& packet,
                                                     std::chrono::milliseconds timeout) {
  // Read before the queue: a channel that breaks queues its notice before it
  // clears the flag, so a flag seen clear means the notice is in the queue
  // already, and one seen set lets the wait catch the notice.
  const bool wasConnected = connected_;
  const auto deadline =
      std::chrono::steady_clock::now() + (wasConnected ? timeout : timeout.zero());
  const PacketQueue::PopResult popped = queue_.waitPop(packet, deadline);
  if (popped == PacketQueue::PopResult::kPacket)
    return kOk;
  if (popped != PacketQueue::PopResult::kEmpty || !wasConnected)
    return kNotConnected;
  packet = IPCPacket();
  return kNoPacket;
}

int CommBridgeImpl::Close() {
  shutDown();
  return 0;
}

bool CommBridgeImpl::CloseHandles() {
  // A reader waiting for room in a full queue must not outlive the pipes.
  queue_.stop();
  writePipe_.close();
  readPipe_.close();
  connected_ = false;
  return true;
}

void CommBridgeImpl::PostLocalPacket(const std::wstring& text) {
  queue_.pushLocal(localPacket(text));
}

void CommBridgeImpl::breakChannel(DropReason reason) {
  // Before the notice, so that whoever reads the notice can read the reason.
  DropReason none = DropReason::kNone;
  dropReason_.compare_exchange_strong(none, reason);
  queue_.pushLast(localPacket(wire::kTerminateChannelText));
  writePipe_.close();
  readPipe_.close();
  connected_ = false;
}

CommBridgeImpl::ReadOutcome CommBridgeImpl::ReadExact(uint8_t* buffer,
                                                      size_t count,
                                                      ipc::Deadline& deadline) {
  size_t offset = 0;
  for (;;) {
    if (!active())
      return ReadOutcome::kStopped;
    const size_t missing = count - offset;
    size_t got = 0;
    ipc::ReadStatus status = readPipe_.read(buffer + offset, missing, got, deadline);
    if (status == ipc::ReadStatus::kBrokenPipe) {
      breakChannel(DropReason::kPeerClosed);
      return ReadOutcome::kFailed;
    }
    if (status == ipc::ReadStatus::kTimedOut) {
      breakChannel(DropReason::kReadStalled);
      return ReadOutcome::kFailed;
    }
    if (status == ipc::ReadStatus::kFailed || got == 0) {
      // The pipe was closed from the main thread, which clears the flags
      // next: nothing more will be read.
      if (!readPipe_.present())
        return ReadOutcome::kStopped;
      // Nothing read, or a failure that is not the peer going away: try
      // again after a pause, so that a pipe failing on every read does not
      // keep a processor busy. Inside a packet the deadline still runs.
      if (deadline != ipc::kNoDeadline && timing_.now() >= deadline) {
        breakChannel(DropReason::kReadStalled);
        return ReadOutcome::kFailed;
      }
      sleepMs(kRetryPauseMs);
      continue;
    }
    // The packet's clock starts with its first bytes; an idle pipe between
    // packets may stay quiet as long as the peer likes.
    if (deadline == ipc::kNoDeadline)
      deadline = timing_.now() + timing_.packetRest;
    if (got >= missing)
      return ReadOutcome::kComplete;
    // The next read waits in the pipe for the rest; no pause of our own.
    offset += got;
    if (timing_.now() >= deadline) {
      breakChannel(DropReason::kReadStalled);
      return ReadOutcome::kFailed;
    }
  }
}

void CommBridgeImpl::ReaderThreadProc() {
  try {
    while (active()) {
      uint8_t headerBytes[wire::kHeaderSize];
      ipc::Deadline deadline = ipc::kNoDeadline;
      if (ReadExact(headerBytes, wire::kHeaderSize, deadline) != ReadOutcome::kComplete)
        return;
      const wire::PacketHeader header = wire::decodeHeader(headerBytes);
      const uint32_t payloadLength = header.payloadLength;
      if (payloadLength == 0 || payloadLength > kMaxReceivedPayload) {
        breakChannel(DropReason::kBadLength);
        return;
      }
      std::string payload(payloadLength, '\0');
      if (ReadExact(reinterpret_cast<uint8_t*>(&payload[0]), payloadLength, deadline) !=
          ReadOutcome::kComplete)
        return;
      // Up to the first NUL, or all of it when the peer sent none.
      const size_t nul = payload.find('\0');
      if (nul != std::string::npos)
        payload.resize(nul);
      // Waits while the queue is full, so the peer's writes wait too.
      if (!queue_.push(header.type, header.tag, std::move(payload)))
        return;
    }
  } catch (const std::bad_alloc&) {
    // Out of memory on this thread: nothing can be queued, not even the
    // notice; closing the pipes makes the session's next read report -4.
    DropReason none = DropReason::kNone;
    dropReason_.compare_exchange_strong(none, DropReason::kOutOfMemory);
    queue_.stop();
    writePipe_.close();
    readPipe_.close();
    connected_ = false;
  }
}
