/*
 * Turns fuzz bytes into wide text and into pieces cut at a separator byte, makes wide strings
 * printable for failure messages, and reports a failed property by printing it and aborting. The
 * harnesses call these on every input, so none of them keeps state between calls.
 */
#include "fuzz/fuzz_support.h"

#include <cstdio>
#include <cstdlib>

#include "util/text.h"

namespace fuzz_support {

std::wstring wideText(const std::string& bytes) {
  std::wstring out;
  size_t start = 0;
  for (;;) {
    // Each stretch between NUL bytes is decoded by util::fromUtf8 on its own, and a NUL character
    // is put back between the results, so a NUL never reaches the decoder.
    const size_t nul = bytes.find('\0', start);
    const size_t end = (nul == std::string::npos) ? bytes.size() : nul;
    std::wstring piece;
    util::fromUtf8(bytes.substr(start, end - start), piece);
    out += piece;
    if (nul == std::string::npos)
      return out;
    out += L'\0';
    start = nul + 1;
  }
}

std::wstring wideText(const uint8_t* data, size_t size) {
  return wideText(std::string(reinterpret_cast<const char*>(data), size));
}

std::vector<std::string> split(const uint8_t* data, size_t size, char separator) {
  // Starts with one empty piece, so empty input gives one empty piece and a trailing separator
  // gives a trailing empty piece.
  std::vector<std::string> pieces(1);
  for (size_t i = 0; i < size; ++i) {
    if (static_cast<char>(data[i]) == separator)
      pieces.emplace_back();
    else
      pieces.back() += static_cast<char>(data[i]);
  }
  return pieces;
}

std::string describe(const std::wstring& text) {
  std::string out = "\"";
  for (wchar_t c : text) {
    if (c >= 0x20 && c < 0x7F && c != L'"' && c != L'\\') {
      out += static_cast<char>(c);
    } else {
      char escaped[16];
      std::snprintf(escaped, sizeof(escaped), "\\u{%lx}", static_cast<unsigned long>(c));
      out += escaped;
    }
  }
  return out + "\"";
}

void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "property failed: %s\n", what);
  if (!detail.empty())
    std::fprintf(stderr, "  %s\n", detail.c_str());
  // Flushed before abort, which does not flush stdio streams itself.
  std::fflush(stderr);
  std::abort();
}

}  // namespace fuzz_support
