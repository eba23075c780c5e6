// What the helper and its client agree on, byte for byte: the pipe names,
// the packet header and the values it carries, and the fixed texts either
// side compares or sends. Both the channel (ipc/comm_bridge) and the client
// speak through these, so a change here changes both ends. The documents
// inside the packets are in the other headers of this folder.
//
// Portable: no OS calls. Everything is a constant or a pure function,
// callable from any thread.
#ifndef KESTREL_PROTOCOL_WIRE_FORMAT_H_
#define KESTREL_PROTOCOL_WIRE_FORMAT_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace wire {

// A pipe's path is kPipePrefix + NAME + suffix; on Linux the same text in
// UTF-8 names an abstract socket.
extern const wchar_t kPipePrefix[];          // "\\.\pipe\"
extern const wchar_t kHelperReadsSuffix[];   // "_OUT": the client writes
extern const wchar_t kHelperWritesSuffix[];  // "_IN": the client reads

// The longest pipe path the system accepts, in UTF-16 units.
constexpr size_t kMaxPipePathLength = 256;

// Whether a pipe name from the command line or a REINIT message may be used:
// not empty; no backslash or slash, which could lead the path out of the
// pipe namespace ("..\UNC\host\pipe\x"); no control character; and short
// enough that the longer of the two pipe paths fits kMaxPipePathLength.
// Every other character is allowed (clients use GUIDs in braces).
bool isAcceptablePipeName(const std::wstring& name);

// type, tag, payloadLength: each four bytes, little-endian. The payload that
// follows is UTF-8 ending in a NUL counted in payloadLength.
constexpr size_t kHeaderSize = 12;

// Largest payload the helper sends, NUL included; a longer text is refused
// by its channel, not cut.
constexpr size_t kMaxHelperSentPayload = 2048;
// Largest payload either end accepts from the other: far above what a
// client sends, far below what could exhaust memory. A header announcing
// more ends the connection.
constexpr uint32_t kMaxPeerPayload = 64 * 1024;

// Envelope of every packet the helper's session and the client send. The
// helper ignores type and tag of what it receives.
constexpr uint32_t kSessionPacketType = 10;
constexpr uint32_t kSessionPacketTag = 0xFFFF;
// Type of the notice the channel queues for itself when the connection
// ends; it never travels.
constexpr uint32_t kLocalPacketType = 4;

// Sent by the client to end the session; also the text of the channel's own
// notice when the connection breaks.
extern const wchar_t kTerminateChannelText[];  // "Terminate channel"

// The length an IPCPacket reports for its text: UTF-16 bytes with a
// terminating NUL, whatever the payload's size on the wire.
uint32_t packetTextLength(const std::wstring& text);

struct PacketHeader {
  uint32_t type = 0;
  uint32_t tag = 0;
  uint32_t payloadLength = 0;
};

// Writes the kHeaderSize bytes of header at out.
void encodeHeader(const PacketHeader& header, uint8_t* out);
// The header held in the kHeaderSize bytes at in.
PacketHeader decodeHeader(const uint8_t* in);

}  // namespace wire

#endif  // KESTREL_PROTOCOL_WIRE_FORMAT_H_
