// Portable part of the client: the wire format. Must stay free of OS calls;
// the pipes are in client_channel_win.cpp and client_channel_posix.cpp.
#include "client/lib/client_channel.h"

#include "protocol/wire_format.h"
#include "client/lib/deadline.h"
#include "util/text.h"

namespace kestrel_client {

// These are texts for messages. The final return covers values outside the enum, for instance from
// a cast.
const char* resultName(ClientResult result) {
  switch (result) {
    case ClientResult::kOk:
      return "ok";
    case ClientResult::kTimedOut:
      return "timed out";
    case ClientResult::kClosed:
      return "closed by the helper";
    case ClientResult::kNotConnected:
      return "not connected";
    case ClientResult::kBadPacket:
      return "bad packet";
    case ClientResult::kFailed:
      return "failed";
  }
  return "unknown";
}

// For L"hi", the UTF-8 is 2 bytes, payloadLength is 3 with the NUL, and the packet is kHeaderSize
// + 3 bytes. Empty text still gives payloadLength 1, so readPacket never sees such a packet as
// having length 0.
std::string encodePacket(uint32_t type, uint32_t tag, const std::wstring& text) {
  std::string utf8;
  util::toUtf8(text, utf8);
  std::string bytes(wire::kHeaderSize, '\0');
  wire::encodeHeader({type, tag, static_cast<uint32_t>(utf8.size() + 1)},
                     reinterpret_cast<uint8_t*>(&bytes[0]));
  bytes += utf8;
  bytes += '\0';
  return bytes;
}

std::wstring pipePath(const std::wstring& name, ClientPipe pipe) {
  return wire::kPipePrefix + name +
         (pipe == ClientPipe::kHelperReads ? wire::kHelperReadsSuffix : wire::kHelperWritesSuffix);
}

void ClientChannel::expectPeer(uint32_t processId) {
  expectedPeer_ = processId;
}

// The second pipe is created only after the first succeeds. Any failure calls close(), which shuts
// both pipes, including one made earlier through createPipe alone.
ClientResult ClientChannel::create(const std::wstring& name) {
  ClientResult result = createPipe(name, ClientPipe::kHelperReads);
  if (result == ClientResult::kOk)
    result = createPipe(name, ClientPipe::kHelperWrites);
  if (result != ClientResult::kOk)
    close();
  return result;
}

ClientResult ClientChannel::sendPacket(uint32_t type,
                                       uint32_t tag,
                                       const std::wstring& text,
                                       int timeoutMs) {
  return sendRaw(encodePacket(type, tag, text), timeoutMs);
}

ClientResult ClientChannel::readPacket(ClientPacket& packet, int timeoutMs) {
  // The header read gets the full timeoutMs and the payload read gets what remains, so the whole
  // packet shares one time limit.
  Deadline deadline(timeoutMs);
  std::string header;
  ClientResult result = readRaw(wire::kHeaderSize, header, timeoutMs);
  if (result != ClientResult::kOk)
    return result;
  const wire::PacketHeader decoded =
      wire::decodeHeader(reinterpret_cast<const uint8_t*>(header.data()));
  const uint32_t length = decoded.payloadLength;
  // This returns before the payload is read, which leaves the stream right after the header.
  if (length == 0 || length > kMaxPayload)
    return ClientResult::kBadPacket;
  std::string payload;
  result = readRaw(length, payload, deadline.remainingMs());
  if (result != ClientResult::kOk)
    return result;
  // The packet is written only on success; every earlier return leaves it as it was.
  packet.type = decoded.type;
  packet.tag = decoded.tag;
  packet.payload = payload;
  // When there is no NUL, find gives npos and substr keeps the whole payload. For "ab\0cd\0", text
  // is "ab".
  std::string text = payload.substr(0, payload.find('\0'));
  packet.text.clear();
  util::fromUtf8(text, packet.text);
  return ClientResult::kOk;
}

}  // namespace kestrel_client
