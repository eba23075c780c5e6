/*
 * Implements the test hooks with POSIX calls on UTF-8 converted paths, turning each call's success
 * into true; interrupting this process is always offered here.
 */
#include "client/logread/log_reader_test_platform.h"

#include <csignal>
#include <cstdio>
#include <unistd.h>

#include "util/text.h"

namespace log_reader_test {

bool canInterruptThisProcess() {
  return true;
}

bool interruptThisProcess() {
  // kill on our own pid signals only this process, not the test runner.
  return kill(getpid(), SIGINT) == 0;
}

bool redirectStandardOutput(const std::wstring& path) {
  return std::freopen(util::toUtf8(path).c_str(), "w", stdout) != nullptr;
}

bool giveToAnotherUser(const std::wstring& path) {
  // Only root may change ownership; lchown acts on a symbolic link itself rather than on the file
  // it points to.
  return geteuid() == 0 && lchown(util::toUtf8(path).c_str(), 65534, 65534) == 0;
}

bool plantHardLink(const std::wstring& link, const std::wstring& target) {
  return ::link(util::toUtf8(target).c_str(), util::toUtf8(link).c_str()) == 0;
}

bool plantFileLink(const std::wstring& link, const std::wstring& target) {
  return ::symlink(util::toUtf8(target).c_str(), util::toUtf8(link).c_str()) == 0;
}

}  // namespace log_reader_test
