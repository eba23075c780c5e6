// The channel's receive queue: first in, first out, bounded in bytes. The
// reader thread appends, the main thread takes from the front; every
// operation takes queueLock.
//
// Payloads are kept as the UTF-8 that arrived and decoded only when taken,
// so a queued packet costs about what it cost on the wire. When the queue
// holds kMaxQueuedBytes or more, push waits until the main thread has taken
// packets out (or the queue is stopped): the reader then stops reading, the
// peer's writes wait in the pipe, and nothing is dropped.
#ifndef KESTREL_IPC_PACKET_QUEUE_H_
#define KESTREL_IPC_PACKET_QUEUE_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "ipc/ipc_packet.h"

class PacketQueue {
 public:
  // Far above what a client has in flight, far below what could exhaust
  // memory: sixteen of the largest payloads the channel accepts.
  static constexpr size_t kMaxQueuedBytes = 1024 * 1024;

  enum class PopResult {
    kPacket,  // the front packet was moved out
    kEmpty,   // nothing queued (out untouched)
    kEnded,   // nothing queued, and the last packet has been taken
  };

  // Waits for room; false, with nothing queued, once the queue is stopped.
  bool push(uint32_t type, uint32_t tag, std::string utf8);
  // Queues without waiting, even beyond the bound (the packets the channel
  // makes itself are small and few).
  void pushLocal(IPCPacket packet);
  // Queues the channel's last packet and stops the queue: once the packet
  // has been taken, pop reports kEnded, so a reader never sees the end
  // notice followed by "nothing yet".
  void pushLast(IPCPacket packet);
  PopResult pop(IPCPacket& out);
  // As pop, but first waits until a packet is queued, the queue has ended
  // or been stopped (kEnded), or the deadline has passed (kEmpty).
  PopResult waitPop(IPCPacket& out, std::chrono::steady_clock::time_point deadline);
  // Makes a waiting push, and every later one, give up.
  void stop();
  bool stopped();
  // Empties the queue and forgets that it had ended or was stopped.
  void clear();

 public:
  struct Entry {
    uint32_t type = 0;
    uint32_t tag = 0;
    bool decoded = false;  // text holds the packet already
    std::string utf8;
    std::wstring text;
  };

 private:
  static size_t cost(const Entry& entry);
  void append(Entry entry);

  std::deque<Entry> items_;
  size_t bytes_ = 0;
  bool ended_ = false;
  bool stopped_ = false;
  std::mutex queueLock_;
  std::condition_variable room_;     // the reader waits for it
  std::condition_variable arrival_;  // the session waits for it
};

#endif  // KESTREL_IPC_PACKET_QUEUE_H_
