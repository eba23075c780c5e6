#include "ipc/packet_queue.h"

#include <utility>

void PacketQueue::push(IPCPacket packet) {
  std::lock_guard<std::mutex> lock(queueLock_);
  items_.push_back(std::move(packet));
}

bool PacketQueue::pop(IPCPacket& out) {
  std::lock_guard<std::mutex> lock(queueLock_);
  if (items_.empty())
    return false;
  out = std::move(items_.front());
  items_.pop_front();
  return true;
}

void PacketQueue::clear() {
  std::lock_guard<std::mutex> lock(queueLock_);
  items_.clear();
}
