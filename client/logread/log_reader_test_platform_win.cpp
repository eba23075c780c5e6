/*
 * Implements the test hooks with wide-character Windows calls on unconverted paths; interrupts,
 * ownership changes and symbolic links are not offered and report false.
 */
#include "client/logread/log_reader_test_platform.h"

#include <cstdio>

#include "util/win_support.h"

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

bool giveToAnotherUser(const std::wstring&) {
  return false;  // Wine keeps no owner that SetSecurityInfo sets
}

bool plantHardLink(const std::wstring& link, const std::wstring& target) {
  // CreateHardLinkW takes the new name first and the existing file second, the reverse of POSIX
  // link.
  return CreateHardLinkW(link.c_str(), target.c_str(), nullptr) != 0;
}

bool plantFileLink(const std::wstring&, const std::wstring&) {
  return false;
}

}  // namespace log_reader_test
