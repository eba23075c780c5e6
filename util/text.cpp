// Portable text helpers. Must stay free of OS calls: the conversions that
// need the platform live in text_win.cpp and text_posix.cpp.
#include "util/text.h"

#include <cstdint>
#include <cwchar>
#include <cstdio>
#include <vector>

namespace util {

size_t utf16Length(const std::wstring& text) {
  size_t units = 0;
  // Only a UTF-32 wchar_t can hold a code point above U+FFFF; it takes a
  // surrogate pair in UTF-16.
  for (wchar_t c : text)
    units += ((static_cast<uint32_t>(c) >> 16) != 0) ? 2 : 1;
  return units;
}

namespace {

bool mustEscape(uint32_t code) {
  return code < 0x20 || (code >= 0x7F && code <= 0x9F) || code == 0x2028 || code == 0x2029;
}

template <typename String>
void appendEscape(uint32_t code, String& out) {
  static const char kHex[] = "0123456789abcdef";
  const int digits = code > 0xFF ? 4 : 2;
  out.push_back('\\');
  out.push_back(digits == 4 ? 'u' : 'x');
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(static_cast<typename String::value_type>(kHex[(code >> shift) & 0xF]));
}

}  // namespace

std::wstring escapeControlCharacters(const std::wstring& text) {
  std::wstring out;
  out.reserve(text.size());
  for (wchar_t c : text) {
    const uint32_t code = static_cast<uint32_t>(c);
    if (mustEscape(code))
      appendEscape(code, out);
    else
      out.push_back(c);
  }
  return out;
}

std::string escapeControlCharacters(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    // The characters to escape are one byte (C0, DEL), two bytes (C1:
    // C2 80..C2 9F) or three bytes (E2 80 A8, E2 80 A9) long.
    if (lead < 0x20 || lead == 0x7F) {
      appendEscape(lead, out);
      ++i;
    } else if (lead == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      appendEscape(static_cast<unsigned char>(text[i + 1]), out);
      i += 2;
    } else if (lead == 0xE2 && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      appendEscape(text[i + 2] == '\xA8' ? 0x2028u : 0x2029u, out);
      i += 3;
    } else {
      out.push_back(text[i]);
      ++i;
    }
  }
  return out;
}

std::wstring toC99WideFormat(const wchar_t* format) {
  std::wstring out;
  const wchar_t* p = format;
  while (*p) {
    if (*p != L'%') {
      out += *p++;
      continue;
    }
    out += *p++;
    if (*p == L'%') {
      out += *p++;
      continue;
    }
    // Flags, width and precision pass through unchanged.
    while (*p && wcschr(L"-+ #0'", *p))
      out += *p++;
    while (*p == L'*' || (*p >= L'0' && *p <= L'9'))
      out += *p++;
    if (*p == L'.') {
      out += *p++;
      while (*p == L'*' || (*p >= L'0' && *p <= L'9'))
        out += *p++;
    }
    // Length modifiers: the Windows-only ones are turned into C99 ones, and
    // the string and character conversions get their C99 width.
    std::wstring length;
    while (*p && wcschr(L"hlLqjztIw", *p)) {
      if (*p == L'I') {
        if (p[1] == L'6' && p[2] == L'4') {
          length += L"ll";
          p += 3;
        } else if (p[1] == L'3' && p[2] == L'2') {
          p += 3;
        } else {
          length += L'z';
          ++p;
        }
        continue;
      }
      length += *p++;
    }
    wchar_t conv = *p;
    if (conv == 0) {
      out += length;
      break;
    }
    ++p;
    if (conv == L's' || conv == L'c') {
      if (length.empty() || length == L"l" || length == L"w")
        length = L"l";  // wide argument
      else if (length == L"h")
        length.clear();  // narrow argument
    } else if (conv == L'S' || conv == L'C') {
      conv = (conv == L'S') ? L's' : L'c';  // narrow argument
      length.clear();
    }
    out += length;
    out += conv;
  }
  return out;
}

std::wstring formatWide(const wchar_t* format, va_list args, size_t maxUnits) {
  if (format == nullptr)
    return std::wstring();
  const std::wstring c99 = toC99WideFormat(format);
  // vswprintf reports -1 both for output that does not fit and for an
  // encoding error, so grow the buffer a few times before cutting.
  size_t size = maxUnits + 1;
  std::vector<wchar_t> buffer;
  for (int attempt = 0; attempt < 8; ++attempt, size *= 4) {
    buffer.assign(size, L'\0');
    va_list copy;
    va_copy(copy, args);
    int n = vswprintf(buffer.data(), size, c99.c_str(), copy);
    va_end(copy);
    if (n >= 0)
      break;
  }
  buffer.back() = L'\0';
  std::wstring result(buffer.data());
  if (result.size() > maxUnits)
    result.resize(maxUnits);
  return result;
}

std::string formatNarrow(const char* format, va_list args, size_t maxBytes) {
  if (format == nullptr)
    return std::string();
  std::vector<char> buffer(maxBytes + 1, '\0');
  va_list copy;
  va_copy(copy, args);
  int n = vsnprintf(buffer.data(), buffer.size(), format, copy);
  va_end(copy);
  if (n < 0)
    return std::string();
  return std::string(buffer.data());
}

}  // namespace util
