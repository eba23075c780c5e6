// The channel's receive queue: first in, first out, no size limit. Every
// operation takes queueLock, so the reader thread can append while the main
// thread takes from the front.
#ifndef KESTREL_IPC_PACKET_QUEUE_H_
#define KESTREL_IPC_PACKET_QUEUE_H_

#include <deque>
#include <mutex>

#include "ipc/ipc_packet.h"

class PacketQueue {
 public:
  void push(IPCPacket packet);
  // Moves the front packet into `out`; false (out untouched) when empty.
  bool pop(IPCPacket& out);
  void clear();

 private:
  std::deque<IPCPacket> items_;
  std::mutex queueLock_;
};

#endif  // KESTREL_IPC_PACKET_QUEUE_H_
