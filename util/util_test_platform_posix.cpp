/*
 * Linux paths already have the test form, so nativePath returns the text unchanged.
 */
#include "util/util_test_platform.h"

namespace util_test {

std::wstring nativePath(const std::wstring& path) {
  return path;
}

}  // namespace util_test
