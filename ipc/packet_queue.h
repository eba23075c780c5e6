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
  enum class PopResult {
    kPacket,  // the front packet was moved out
    kEmpty,   // nothing queued (out untouched)
    kEnded,   // nothing queued, and the last packet has been taken
  };

  void push(IPCPacket packet);
  // Queues the channel's last packet: once it has been taken, pop reports
  // kEnded, so a reader never sees the end notice followed by "nothing yet".
  void pushLast(IPCPacket packet);
  PopResult pop(IPCPacket& out);
  // Empties the queue and forgets that it had ended.
  void clear();

 private:
  std::deque<IPCPacket> items_;
  bool ended_ = false;
  std::mutex queueLock_;
};

#endif  // KESTREL_IPC_PACKET_QUEUE_H_
