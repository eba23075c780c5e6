#include "xml/xml_test_platform.h"

namespace xml_test {

std::wstring fileUrl(const std::wstring& path) {
  return L"file://" + path;
}

}  // namespace xml_test
