/*
 * Checks the wire format's pure functions against literal values and boundary cases, with no
 * channel or pipe involved. The header codec is run both ways against hand-written little-endian
 * bytes, and the test confirms that encoding writes only kHeaderSize bytes. Pipe names are tried
 * at the exact length limit, with surrogate pairs, and with each kind of refused character. The
 * packet text length is checked for empty, multi-unit and long texts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>

#include "protocol/wire_format.h"

namespace {

std::wstring repeat(const std::wstring& text, int times) {
  std::wstring out;
  for (int i = 0; i < times; ++i)
    out += text;
  return out;
}

// Literal bytes, embedded NULs included.
template <size_t N>
std::string bytes(const char (&literal)[N]) {
  // N - 1 drops the literal's own terminating NUL but keeps embedded ones, which constructing from
  // a bare const char* would cut at.
  return std::string(literal, N - 1);
}

// The codec on its own, against literal bytes.
TEST(WireFormatTest, HeaderIsThreeLittleEndianWords) {
  struct Case {
    const char* name;
    wire::PacketHeader header;
    std::string bytes;
  };
  const Case cases[] = {
      {"session packet", {0x0A, 0xFFFF, 0x1F}, bytes("\x0A\0\0\0\xFF\xFF\0\0\x1F\0\0\0")},
      {"every byte in its place",
       {0x04030201, 0x08070605, 0x0C0B0A09},
       bytes("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B\x0C")},
      {"zero", {0, 0, 0}, std::string(12, '\0')},
      {"largest values", {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}, std::string(12, '\xFF')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(wire::kHeaderSize, c.bytes.size());
    // The bytes after the header must stay as they were.
    uint8_t out[wire::kHeaderSize + 4];
    // A 0xAA guard fills the buffer, so that a write past kHeaderSize shows in the check below.
    std::fill(std::begin(out), std::end(out), 0xAA);
    wire::encodeHeader(c.header, out);
    EXPECT_EQ(c.bytes, std::string(reinterpret_cast<const char*>(out), wire::kHeaderSize));
    EXPECT_EQ(std::string(4, '\xAA'),
              std::string(reinterpret_cast<const char*>(out + wire::kHeaderSize), 4));
    const wire::PacketHeader decoded =
        wire::decodeHeader(reinterpret_cast<const uint8_t*>(c.bytes.data()));
    EXPECT_EQ(c.header.type, decoded.type);
    EXPECT_EQ(c.header.tag, decoded.tag);
    EXPECT_EQ(c.header.payloadLength, decoded.payloadLength);
  }
}

TEST(WireFormatTest, PipeNamesStayInsideThePipeNamespace) {
  // Length rows: 9 + 243 + 4 = 256 is accepted and 244 gives 257, which is refused. For surrogate
  // pairs, 121 * 2 + 1 = 243 units is accepted and 122 * 2 = 244 is refused.
  const struct {
    const char* name;
    std::wstring pipeName;
    bool accepted;
  } cases[] = {
      {"GUID in braces", L"{6F9619FF-8B86-D011-B42D-00CF4FC964FF}", true},
      {"letters beyond ASCII", L"install-\u00e9\u20ac", true},
      // "\\.\pipe\" (9) + name + "_OUT" (4) may reach 256 units.
      {"path of 256 units", std::wstring(243, L'n'), true},
      {"path of 257 units", std::wstring(244, L'n'), false},
      // Counted in UTF-16 units on both targets: two per character here.
      {"surrogate pairs up to the limit", repeat(L"\U0001F600", 121) + L"n", true},
      {"surrogate pairs past the limit", repeat(L"\U0001F600", 122), false},
      {"empty", L"", false},
      {"parent folder and UNC", L"..\\UNC\\host\\pipe\\x", false},
      {"slash", L"a/b", false},
      {"NUL", std::wstring(L"a\0b", 3), false},
      {"line feed", L"a\nb", false},
      {"DEL", L"a\x7F", false},
      {"C1 control", L"a\x85", false},
      {"dots alone", L"..", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.accepted, wire::isAcceptablePipeName(c.pipeName));
  }
}

TEST(WireFormatTest, PacketTextLengthCountsUtf16BytesAndTheNul) {
  struct Case {
    std::wstring text;
    uint32_t length;
  };
  const Case cases[] = {
      {L"", 2},
      {L"abc", 8},
      {L"\u00E9\u20AC", 6},
      // Outside the BMP: two UTF-16 units, whatever the size of wchar_t.
      {L"\U0001D11E", 6},
      {std::wstring(2047, L'a'), 4096},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.length, wire::packetTextLength(c.text)) << c.text.size();
}

}  // namespace
