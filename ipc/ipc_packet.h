// The record that travels on the channel: what callers hand to SendPacket and
// get back from ReadPacket. A default-constructed packet is the empty record
// that ReadPacket fills when nothing is waiting.
#ifndef KESTREL_IPC_IPC_PACKET_H_
#define KESTREL_IPC_IPC_PACKET_H_

#include <cstdint>
#include <string>

// Type and tag of the empty record; also the tag of every packet the helper
// makes itself.
constexpr uint32_t kEmptyPacketType = 0xFFFF;
constexpr uint32_t kHelperPacketTag = 0xFFFF;
// Type of the packets the session sends.
constexpr uint32_t kSessionPacketType = 10;
// Type of the notice the channel queues when the connection breaks.
constexpr uint32_t kLocalPacketType = 4;

struct IPCPacket {
  uint32_t type = kEmptyPacketType;
  uint32_t tag = kHelperPacketTag;
  // UTF-16 bytes of text with a terminating NUL. Informational: the wire
  // length is computed by the channel.
  uint32_t length = 0;
  std::wstring text;
};

#endif  // KESTREL_IPC_IPC_PACKET_H_
