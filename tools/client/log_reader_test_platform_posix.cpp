/*
 * POSIX hooks for the log reader tests: the process interrupts itself by sending itself SIGINT,
 * and stdout is reopened on a UTF-8 path.
 */
#include "tools/client/log_reader_test_platform.h"

#include <csignal>
#include <cstdio>
#include <unistd.h>

#include "util/text.h"

namespace log_reader_test {

bool canInterruptThisProcess() {
  return true;
}

bool interruptThisProcess() {
  return kill(getpid(), SIGINT) == 0;
}

bool redirectStandardOutput(const std::wstring& path) {
  return std::freopen(util::toUtf8(path).c_str(), "w", stdout) != nullptr;
}

}  // namespace log_reader_test
