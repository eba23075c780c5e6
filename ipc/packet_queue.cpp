#include "ipc/packet_queue.h"

#include <utility>

#include "protocol/wire_format.h"
#include "util/text.h"

size_t PacketQueue::cost(const Entry& entry) {
  // The bookkeeping of an entry counts too, so that a flood of tiny packets
  // is bounded as well.
  return sizeof(Entry) + entry.utf8.size() + entry.text.size() * sizeof(wchar_t);
}

void PacketQueue::append(Entry entry) {
  bytes_ += cost(entry);
  items_.push_back(std::move(entry));
  arrival_.notify_all();
}

bool PacketQueue::push(uint32_t type, uint32_t tag, std::string utf8) {
  Entry entry;
  entry.type = type;
  entry.tag = tag;
  entry.utf8 = std::move(utf8);
  std::unique_lock<std::mutex> lock(queueLock_);
  room_.wait(lock, [this] { return stopped_ || bytes_ < kMaxQueuedBytes; });
  if (stopped_)
    return false;
  append(std::move(entry));
  return true;
}

namespace {

PacketQueue::Entry localEntry(IPCPacket packet) {
  PacketQueue::Entry entry;
  entry.type = packet.type;
  entry.tag = packet.tag;
  entry.decoded = true;
  entry.text = std::move(packet.text);
  return entry;
}

}  // namespace

void PacketQueue::pushLocal(IPCPacket packet) {
  Entry entry = localEntry(std::move(packet));
  std::lock_guard<std::mutex> lock(queueLock_);
  append(std::move(entry));
}

void PacketQueue::pushLast(IPCPacket packet) {
  Entry entry = localEntry(std::move(packet));
  {
    // One step: nobody may take the notice and find the queue not ended.
    std::lock_guard<std::mutex> lock(queueLock_);
    append(std::move(entry));
    ended_ = true;
    stopped_ = true;
  }
  room_.notify_all();
  arrival_.notify_all();
}

bool PacketQueue::stopped() {
  std::lock_guard<std::mutex> lock(queueLock_);
  return stopped_;
}

PacketQueue::PopResult PacketQueue::pop(IPCPacket& out) {
  return waitPop(out, std::chrono::steady_clock::now());
}

PacketQueue::PopResult PacketQueue::waitPop(IPCPacket& out,
                                            std::chrono::steady_clock::time_point deadline) {
  Entry entry;
  {
    std::unique_lock<std::mutex> lock(queueLock_);
    // Only a deadline still ahead is waited for: some thread libraries
    // mishandle one far in the past.
    const auto ready = [this] { return !items_.empty() || ended_ || stopped_; };
    if (!ready() && deadline > std::chrono::steady_clock::now())
      arrival_.wait_until(lock, deadline, ready);
    if (items_.empty())
      return ended_ || stopped_ ? PopResult::kEnded : PopResult::kEmpty;
    entry = std::move(items_.front());
    items_.pop_front();
    bytes_ -= cost(entry);
  }
  room_.notify_all();
  // Decoded outside the lock: the reader need not wait for it.
  IPCPacket packet;
  packet.type = entry.type;
  packet.tag = entry.tag;
  if (entry.decoded) {
    packet.text = std::move(entry.text);
  } else if (!util::fromUtf8(entry.utf8, packet.text)) {
    packet.text.clear();
  }
  packet.length = wire::packetTextLength(packet.text);
  out = std::move(packet);
  return PopResult::kPacket;
}

void PacketQueue::stop() {
  {
    std::lock_guard<std::mutex> lock(queueLock_);
    stopped_ = true;
  }
  room_.notify_all();
  arrival_.notify_all();
}

void PacketQueue::clear() {
  std::lock_guard<std::mutex> lock(queueLock_);
  items_.clear();
  bytes_ = 0;
  ended_ = false;
  stopped_ = false;
}
