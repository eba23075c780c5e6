// UTF-8 <-> wide conversion for Linux, where wchar_t holds UTF-32. Like the
// Windows conversion with flags 0, nothing is refused: what cannot be
// converted becomes U+FFFD.
#include "util/text.h"

#include <cstdint>

namespace util {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

void appendUtf8(char32_t c, std::string& out) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
    c = kReplacement;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Decodes one sequence at s[i] (i < n), advancing i past what it consumed.
char32_t decodeUtf8(const unsigned char* s, size_t n, size_t& i) {
  unsigned char lead = s[i++];
  if (lead < 0x80)
    return lead;
  int extra;
  char32_t c;
  char32_t min;
  if (lead >= 0xC2 && lead <= 0xDF) {
    extra = 1, c = lead & 0x1F, min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    extra = 2, c = lead & 0x0F, min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    extra = 3, c = lead & 0x07, min = 0x10000;
  } else {
    return kReplacement;
  }
  for (int k = 0; k < extra; ++k) {
    if (i >= n || (s[i] & 0xC0) != 0x80)
      return kReplacement;  // the byte that broke the sequence is read again
    c = (c << 6) | (s[i++] & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
    return kReplacement;
  return c;
}

}  // namespace

bool toUtf8(const std::wstring& in, std::string& out) {
  std::string result;
  result.reserve(in.size());
  for (wchar_t w : in) {
    if (w == L'\0')
      break;
    appendUtf8(static_cast<char32_t>(w), result);
  }
  out.swap(result);
  return true;
}

bool fromUtf8(const std::string& in, std::wstring& out) {
  std::wstring result;
  const auto* s = reinterpret_cast<const unsigned char*>(in.c_str());
  size_t n = 0;
  while (s[n] != 0)
    ++n;
  result.reserve(n);
  for (size_t i = 0; i < n;)
    result += static_cast<wchar_t>(decodeUtf8(s, n, i));
  out.swap(result);
  return true;
}

}  // namespace util
