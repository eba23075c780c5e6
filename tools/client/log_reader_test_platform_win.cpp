/*
 * Windows hooks for the log reader tests: self-interruption is reported unavailable, and stdout is
 * reopened on the wide path directly.
 */
#include "tools/client/log_reader_test_platform.h"

#include <cstdio>

namespace log_reader_test {

bool canInterruptThisProcess() {
  return false;
}

bool interruptThisProcess() {
  return false;
}

bool redirectStandardOutput(const std::wstring& path) {
  return _wfreopen(path.c_str(), L"w", stdout) != nullptr;
}

}  // namespace log_reader_test
