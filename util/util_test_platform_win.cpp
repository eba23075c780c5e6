/*
 * Turns test paths into Windows form: each "/" becomes "\" and a leading root gains "C:", so
 * "/Temp/" becomes "C:\Temp\".
 */
#include "util/util_test_platform.h"

namespace util_test {

std::wstring nativePath(const std::wstring& path) {
  std::wstring out = path;
  for (wchar_t& c : out) {
    if (c == L'/')
      c = L'\\';
  }
  // Checked on the input, so a relative path such as "Temp/a" gets no drive.
  if (!path.empty() && path[0] == L'/')
    out = L"C:" + out;
  return out;
}

}  // namespace util_test
