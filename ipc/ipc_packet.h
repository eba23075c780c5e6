// The record that travels on the channel: what callers hand to SendPacket and
// get back from ReadPacket. A default-constructed packet is the empty record
// that ReadPacket fills when nothing is waiting.
#ifndef KESTREL_IPC_IPC_PACKET_H_
#define KESTREL_IPC_IPC_PACKET_H_

#include <cstdint>
#include <string>

#include "protocol/wire_format.h"

// Type of the empty record.
constexpr uint32_t kEmptyPacketType = 0xFFFF;

struct IPCPacket {
  uint32_t type = kEmptyPacketType;
  // The empty record's tag is the one the helper puts on every packet.
  uint32_t tag = wire::kSessionPacketTag;
  // UTF-16 bytes of text with a terminating NUL (wire::packetTextLength).
  // Informational: the wire length is computed by the channel.
  uint32_t length = 0;
  std::wstring text;
};

// A packet the session sends: wire::kSessionPacketType and
// wire::kSessionPacketTag, length by wire::packetTextLength.
inline IPCPacket makeSessionPacket(const std::wstring& text) {
  IPCPacket packet;
  packet.type = wire::kSessionPacketType;
  packet.tag = wire::kSessionPacketTag;
  packet.length = wire::packetTextLength(text);
  packet.text = text;
  return packet;
}

#endif  // KESTREL_IPC_IPC_PACKET_H_
