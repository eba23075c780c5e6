// Portable: must stay free of OS calls, the client links it too.
#include "protocol/wire_format.h"

#include <algorithm>

#include "util/text.h"

namespace wire {

// With the name "x", the helper reads \\.\pipe\x_OUT and writes \\.\pipe\x_IN.
const wchar_t kPipePrefix[] = L"\\\\.\\pipe\\";
const wchar_t kHelperReadsSuffix[] = L"_OUT";
const wchar_t kHelperWritesSuffix[] = L"_IN";

const wchar_t kTerminateChannelText[] = L"Terminate channel";

namespace {

// Least significant byte first: 0x04030201 is written as 01 02 03 04.
void putLe32(uint8_t* out, uint32_t value) {
  for (int i = 0; i < 4; ++i)
    out[i] = static_cast<uint8_t>(value >> (8 * i));
}

// The inverse of putLe32; each byte is widened before shifting, so a shift of 24 stays within 32
// bits.
uint32_t getLe32(const uint8_t* in) {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i)
    value |= static_cast<uint32_t>(in[i]) << (8 * i);
  return value;
}

}  // namespace

bool isAcceptablePipeName(const std::wstring& name) {
  if (name.empty())
    return false;
  for (wchar_t c : name) {
    const uint32_t unit = static_cast<uint32_t>(c);
    // Refuses both separators, C0 controls (NUL included), DEL and the C1 range 0x80-0x9F.
    if (c == L'\\' || c == L'/' || unit < 0x20 || (unit >= 0x7F && unit <= 0x9F))
      return false;
  }
  // "_OUT" (4) is longer than "_IN" (3), so the bound is checked against the longer path: 9 + name
  // + 4 <= 256 allows names of up to 243 units.
  const size_t longestSuffix =
      std::max(std::wstring(kHelperReadsSuffix).size(), std::wstring(kHelperWritesSuffix).size());
  // utf16Length counts UTF-16 units, so a character outside the BMP counts as two even where
  // wchar_t holds it in one.
  return std::wstring(kPipePrefix).size() + util::utf16Length(name) + longestSuffix <=
         kMaxPipePathLength;
}

uint32_t packetTextLength(const std::wstring& text) {
  // Two bytes per UTF-16 unit plus two for the NUL: "abc" gives 2 * 3 + 2 = 8.
  return static_cast<uint32_t>(2 * util::utf16Length(text) + 2);
}

void encodeHeader(const PacketHeader& header, uint8_t* out) {
  putLe32(out, header.type);
  putLe32(out + 4, header.tag);
  putLe32(out + 8, header.payloadLength);
}

PacketHeader decodeHeader(const uint8_t* in) {
  PacketHeader header;
  header.type = getLe32(in);
  header.tag = getLe32(in + 4);
  header.payloadLength = getLe32(in + 8);
  return header;
}

}  // namespace wire
