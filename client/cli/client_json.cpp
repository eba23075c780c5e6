// Portable.
#include "client/cli/client_json.h"

#include <cstddef>

#include "util/text.h"

namespace kestrel_client {
namespace {

// The three-byte UTF-8 form of U+FFFD, written in place of each byte that starts no well-formed
// sequence.
const char kReplacementCharacter[] = "\xEF\xBF\xBD";

bool isContinuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

// The length of the well-formed UTF-8 sequence at text[at] (RFC 3629: no
// overlong forms, no surrogates, nothing above U+10FFFF); 0 when there is
// none.
size_t sequenceLength(const std::string& text, size_t at) {
  const unsigned char lead = static_cast<unsigned char>(text[at]);
  size_t length = 0;
  // low and high bound only the second byte; the narrowed ranges below reject overlong forms after
  // 0xE0 and 0xF0, surrogates after 0xED and code points above U+10FFFF after 0xF4.
  unsigned char low = 0x80;  // the range of the second byte
  unsigned char high = 0xBF;
  if (lead < 0x80)
    return 1;
  // 0xC0 and 0xC1 could only start overlong two-byte forms, so these leads, continuation bytes
  // used as leads, and bytes above 0xF4 all reach the else branch and give 0.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0)
      low = 0xA0;
    if (lead == 0xED)
      high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0)
      low = 0x90;
    if (lead == 0xF4)
      high = 0x8F;
  } else {
    return 0;
  }
  // The caller keeps at below the size, so the subtraction cannot wrap. A sequence cut by the end
  // gives 0: for E2 82 at the end, each of the two bytes then becomes U+FFFD.
  if (text.size() - at < length)
    return 0;
  const unsigned char second = static_cast<unsigned char>(text[at + 1]);
  if (second < low || second > high)
    return 0;
  // Bytes after the second need only be continuation bytes, because the lead's range check has
  // already been applied to the second byte.
  for (size_t i = 2; i < length; ++i) {
    if (!isContinuation(static_cast<unsigned char>(text[at + i])))
      return 0;
  }
  return length;
}

void appendEscaped(std::string& out, const std::string& utf8) {
  static const char kHex[] = "0123456789abcdef";
  size_t at = 0;
  while (at < utf8.size()) {
    const unsigned char byte = static_cast<unsigned char>(utf8[at]);
    if (byte == '"' || byte == '\\') {
      out += '\\';
      out += static_cast<char>(byte);
      ++at;
    } else if (byte < 0x20) {
      out += "\\u00";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
      ++at;
    } else {
      const size_t length = sequenceLength(utf8, at);
      if (length == 0) {
        out += kReplacementCharacter;
        // Only the bad byte is skipped, so the next byte is tried as a fresh lead; ED A0 80
        // therefore becomes three replacement characters.
        ++at;
      } else {
        out.append(utf8, at, length);
        at += length;
      }
    }
  }
}

}  // namespace

std::string jsonString(const std::string& utf8) {
  std::string out = "\"";
  appendEscaped(out, utf8);
  return out + "\"";
}

// util::toUtf8 stops at a NUL, so the text is converted piece by piece.
std::string jsonString(const std::wstring& text) {
  std::string utf8;
  size_t start = 0;
  for (;;) {
    const size_t nul = text.find(L'\0', start);
    std::string piece;
    util::toUtf8(text.substr(start, nul == std::wstring::npos ? nul : nul - start), piece);
    utf8 += piece;
    if (nul == std::wstring::npos)
      break;
    utf8 += '\0';
    start = nul + 1;
  }
  return jsonString(utf8);
}

void JsonObject::addKey(const char* key) {
  // members_ is empty only before the first member, so each later key is preceded by a comma;
  // text() adds the braces.
  if (!members_.empty())
    members_ += ',';
  members_ += jsonString(std::string(key));
  members_ += ':';
}

JsonObject& JsonObject::addString(const char* key, const std::string& utf8) {
  addKey(key);
  members_ += jsonString(utf8);
  return *this;
}

JsonObject& JsonObject::addString(const char* key, const std::wstring& text) {
  addKey(key);
  members_ += jsonString(text);
  return *this;
}

JsonObject& JsonObject::addNumber(const char* key, long long value) {
  addKey(key);
  members_ += std::to_string(value);
  return *this;
}

JsonObject& JsonObject::addBool(const char* key, bool value) {
  addKey(key);
  members_ += value ? "true" : "false";
  return *this;
}

}  // namespace kestrel_client
