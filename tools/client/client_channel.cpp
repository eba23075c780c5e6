// Portable part of the client: the wire format. Must stay free of OS calls;
// the pipes are in client_channel_win.cpp and client_channel_posix.cpp.
#include "tools/client/client_channel.h"

#include "tools/client/deadline.h"
#include "util/text.h"

namespace kestrel_client {
namespace {

// Appends value as four bytes, lowest first: 0x01020304 becomes 04 03 02 01.
void putLe32(std::string& out, uint32_t value) {
  for (int i = 0; i < 4; ++i)
    out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Reads four bytes from offset, lowest first, so in must hold at least offset + 4 bytes. The cast
// through unsigned char keeps bytes of 0x80 and above from sign-extending.
uint32_t getLe32(const std::string& in, size_t offset) {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i)
    value |= static_cast<uint32_t>(static_cast<unsigned char>(in[offset + i])) << (8 * i);
  return value;
}

}  // namespace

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
  // Reached only for a value outside the listed enumerators.
  return "unknown";
}

std::string encodePacket(uint32_t type, uint32_t tag, const std::wstring& text) {
  std::string utf8;
  util::toUtf8(text, utf8);
  std::string bytes;
  putLe32(bytes, type);
  putLe32(bytes, tag);
  // The length counts the trailing NUL: L"ok" gives length 3, so the packet is the 12-byte header
  // plus 3 bytes, 15 in all.
  putLe32(bytes, static_cast<uint32_t>(utf8.size() + 1));
  bytes += utf8;
  bytes += '\0';
  return bytes;
}

// The client writes on _OUT, which the helper reads, and reads on _IN.
std::wstring pipePath(const std::wstring& name, ClientPipe pipe) {
  return L"\\\\.\\pipe\\" + name + (pipe == ClientPipe::kHelperReads ? L"_OUT" : L"_IN");
}

void ClientChannel::expectPeer(uint32_t processId) {
  expectedPeer_ = processId;
}

ClientResult ClientChannel::create(const std::wstring& name) {
  ClientResult result = createPipe(name, ClientPipe::kHelperReads);
  if (result == ClientResult::kOk)
    result = createPipe(name, ClientPipe::kHelperWrites);
  // Afterwards either both pipes exist or neither does.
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
  // Started before the header read, so the payload read gets only what is left of the one limit.
  Deadline deadline(timeoutMs);
  std::string header;
  ClientResult result = readRaw(kHeaderSize, header, timeoutMs);
  if (result != ClientResult::kOk)
    return result;
  const uint32_t length = getLe32(header, 8);
  // Every packet carries at least its NUL, so 0 is malformed; the upper bound is checked before
  // any payload is allocated.
  if (length == 0 || length > kMaxPayload)
    return ClientResult::kBadPacket;
  std::string payload;
  result = readRaw(length, payload, deadline.remainingMs());
  if (result != ClientResult::kOk)
    return result;
  packet.type = getLe32(header, 0);
  packet.tag = getLe32(header, 4);
  packet.payload = payload;
  // The text stops at the first NUL, while payload keeps every byte read.
  std::string text = payload.substr(0, payload.find('\0'));
  packet.text.clear();
  util::fromUtf8(text, packet.text);
  return ClientResult::kOk;
}

}  // namespace kestrel_client
