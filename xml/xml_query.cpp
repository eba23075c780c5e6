// Portable: no platform calls here.
#include "xml/xml_query.h"

namespace xml_internal {

namespace {

bool isBlank(wchar_t c) {
  return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n';
}

bool isDigit(wchar_t c) {
  return c >= L'0' && c <= L'9';
}

// Adds one to a run of decimal digits in place; works for any length.
std::wstring increment(std::wstring digits) {
  size_t i = digits.size();
  while (i > 0) {
    --i;
    if (digits[i] != L'9') {
      ++digits[i];
      return digits;
    }
    digits[i] = L'0';
  }
  return L"1" + digits;
}

}  // namespace

std::wstring toXPathIndexes(const std::wstring& query) {
  std::wstring out;
  out.reserve(query.size() + 4);
  size_t i = 0;
  while (i < query.size()) {
    const wchar_t c = query[i];
    if (c == L'\'' || c == L'"') {
      // A literal ends at the next quote of the same kind; XPath has no
      // escapes inside it. An unterminated one is copied and fails to parse.
      size_t end = query.find(c, i + 1);
      end = (end == std::wstring::npos) ? query.size() : end + 1;
      out.append(query, i, end - i);
      i = end;
      continue;
    }
    if (c == L'[') {
      size_t p = i + 1;
      while (p < query.size() && isBlank(query[p]))
        ++p;
      const size_t digitsStart = p;
      while (p < query.size() && isDigit(query[p]))
        ++p;
      const size_t digitsEnd = p;
      while (p < query.size() && isBlank(query[p]))
        ++p;
      if (digitsEnd > digitsStart && p < query.size() && query[p] == L']') {
        out.append(query, i, digitsStart - i);
        out += increment(query.substr(digitsStart, digitsEnd - digitsStart));
        out.append(query, digitsEnd, p + 1 - digitsEnd);
        i = p + 1;
        continue;
      }
    }
    out += c;
    ++i;
  }
  return out;
}

std::wstring upToNul(const std::wstring& text) {
  return text.substr(0, text.find(L'\0'));
}

std::wstring trimBlanks(const std::wstring& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && isBlank(text[begin]))
    ++begin;
  while (end > begin && isBlank(text[end - 1]))
    --end;
  return text.substr(begin, end - begin);
}

}  // namespace xml_internal
