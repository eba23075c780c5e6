// Portable half of the client-process check. Keep it free of OS calls; the
// process and token plumbing lives in process_verification_win.cpp and
// process_verification_posix.cpp.
#include "trust/process_verification.h"

#include <cstdint>
#include <cwchar>

#include "logging/logger.h"
#include "trust/code_signature.h"

namespace trust_internal {

uint32_t parseProcessId(const std::wstring& text) {
  // unsigned long is 64 bits on Linux: clamp as a 32-bit conversion would,
  // so that a long text cannot wrap round to a small, real process id.
  unsigned long value = std::wcstoul(text.c_str(), nullptr, 0);
  return value > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(value);
}

}  // namespace trust_internal

bool validateClientProcess(std::wstring pidText) {
  const uint32_t pid = trust_internal::parseProcessId(pidText);

  // Without the privilege another user's process may not open; that shows
  // up below, so a failure here is only worth a warning.
  unsigned long errorCode = 0;
  if (trust_internal::changeDebugPrivilege(errorCode) == trust_internal::PrivilegeChange::kFailed)
    kiln::getLogger().logger().warn(
        L"", L"Kestrel helper: FAILED TO CHANGE TOKEN PRIVILEGES, CODE: %lu", errorCode);

  std::wstring imagePath;
  switch (trust_internal::getProcessImagePath(pid, imagePath)) {
    case trust_internal::ImageLookup::kNoProcess:
      kiln::getLogger().logger().error(L"",
                                       L"Kestrel Helper: couldnt get handle of sender process");
      return false;
    case trust_internal::ImageLookup::kNoPath:
      kiln::getLogger().logger().error(L"",
                                       L"Kestrel Helper: couldnt get image path of sender process");
      return false;
    case trust_internal::ImageLookup::kFound:
      break;
  }

  if (verifyFileSignature(imagePath))
    return true;
  kiln::getLogger().logger().error(L"", L"Kestrel Helper: Client process validation failed!");
  return false;
}

bool enableDebugPrivilege() {
  unsigned long errorCode = 0;
  return trust_internal::changeDebugPrivilege(errorCode) == trust_internal::PrivilegeChange::kDone;
}
