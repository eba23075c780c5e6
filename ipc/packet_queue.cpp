#include "ipc/packet_queue.h"

#include <utility>

void PacketQueue::push(IPCPacket packet) {
  std::lock_guard<std::mutex> lock(queueLock_);
  items_.push_back(std::move(packet));
}

void PacketQueue::pushLast(IPCPacket packet) {
  std::lock_guard<std::mutex> lock(queueLock_);
  items_.push_back(std::move(packet));
  ended_ = true;
}

PacketQueue::PopResult PacketQueue::pop(IPCPacket& out) {
  std::lock_guard<std::mutex> lock(queueLock_);
  if (items_.empty())
    return ended_ ? PopResult::kEnded : PopResult::kEmpty;
  out = std::move(items_.front());
  items_.pop_front();
  return PopResult::kPacket;
}

void PacketQueue::clear() {
  std::lock_guard<std::mutex> lock(queueLock_);
  items_.clear();
  ended_ = false;
}
