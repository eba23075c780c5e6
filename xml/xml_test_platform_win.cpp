#include "xml/xml_test_platform.h"

namespace xml_test {

std::wstring fileUrl(const std::wstring& path) {
  std::wstring url = L"file:///" + path;
  for (wchar_t& c : url) {
    if (c == L'\\')
      c = L'/';
  }
  return url;
}

}  // namespace xml_test
