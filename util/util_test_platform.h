// What the util tests expect that differs between the targets.
#ifndef KESTREL_UTIL_UTIL_TEST_PLATFORM_H_
#define KESTREL_UTIL_UTIL_TEST_PLATFORM_H_

#include <string>

namespace util_test {

// A test path written with "/" and a leading "/" for the root, in the
// target's form: unchanged on Linux, "C:\" and backslashes on Windows.
std::wstring nativePath(const std::wstring& path);

}  // namespace util_test

#endif  // KESTREL_UTIL_UTIL_TEST_PLATFORM_H_
