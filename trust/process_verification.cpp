// Portable half of the client-process check. Keep it free of OS calls; the
// process and token plumbing lives in process_verification_win.cpp and
// process_verification_posix.cpp.
#include "trust/process_verification.h"

#include <cstdint>
#include <cwchar>

#include "logging/logger.h"
#include "trust/code_signature.h"
#include "util/pinned_process.h"

namespace trust_internal {

uint32_t parseProcessId(const std::wstring& text) {
  // Strict: a lenient parse ("0x1A2B", " 12", "12abc") lets the same
  // process be named in many ways, and a long text wrap to a real id.
  if (text.empty())
    return 0;
  uint64_t value = 0;
  for (wchar_t c : text) {
    if (c < L'0' || c > L'9')
      return 0;
    value = value * 10 + static_cast<uint64_t>(c - L'0');
    if (value > UINT32_MAX)
      return 0;
  }
  return static_cast<uint32_t>(value);
}

}  // namespace trust_internal

namespace {

void logNoHandle() {
  kiln::getLogger().logger().error(L"", L"Kestrel Helper: couldnt get handle of sender process");
}

}  // namespace

bool validateClientProcess(std::wstring pidText) {
  // Without the privilege another user's process may not open; that shows
  // up below, so a failure here is only worth a warning. It is held for
  // this check only.
  ScopedDebugPrivilege debug;
  if (debug.failed())
    kiln::getLogger().logger().warn(
        L"", L"Kestrel helper: FAILED TO CHANGE TOKEN PRIVILEGES, CODE: %lu", debug.errorCode());

  util::PinnedProcess process;
  if (!util::pinProcess(trust_internal::parseProcessId(pidText), process)) {
    logNoHandle();
    return false;
  }
  return validateClientProcess(process);
}

bool validateClientProcess(const util::PinnedProcess& process) {
  trust_internal::ImageCheck check;
  switch (trust_internal::checkProcessImage(process, check)) {
    case trust_internal::ImageLookup::kNoProcess:
      logNoHandle();
      return false;
    case trust_internal::ImageLookup::kNoPath:
      kiln::getLogger().logger().error(L"",
                                       L"Kestrel Helper: couldnt get image path of sender process");
      return false;
    case trust_internal::ImageLookup::kDeleted:
      kiln::getLogger().logger().error(
          L"", L"Kestrel Helper: the program file of process %lu has been deleted or replaced",
          static_cast<unsigned long>(process.pid()));
      break;
    case trust_internal::ImageLookup::kFound:
      if (check.verdict == SignatureVerdict::kTrusted)
        return true;
      // Which of the signature's faults it was, for whoever reads the log:
      // a missing signature, another publisher and a broken chain call for
      // different fixes.
      kiln::getLogger().logger().error(L"",
                                       L"Kestrel Helper: the client's program %s was refused: %s",
                                       check.path.c_str(), signatureVerdictText(check.verdict));
      break;
  }
  kiln::getLogger().logger().error(L"", L"Kestrel Helper: Client process validation failed!");
  return false;
}

ScopedDebugPrivilege::ScopedDebugPrivilege() {
  bool wasEnabled = false;
  switch (trust_internal::changeDebugPrivilege(errorCode_, &wasEnabled)) {
    case trust_internal::PrivilegeChange::kDone:
      enabled_ = true;
      disableAgain_ = !wasEnabled;
      break;
    case trust_internal::PrivilegeChange::kFailed:
      failed_ = true;
      break;
    case trust_internal::PrivilegeChange::kNotAttempted:
      break;
  }
}

ScopedDebugPrivilege::~ScopedDebugPrivilege() {
  if (disableAgain_)
    trust_internal::disableDebugPrivilege();
}

bool enableDebugPrivilege() {
  unsigned long errorCode = 0;
  return trust_internal::changeDebugPrivilege(errorCode) == trust_internal::PrivilegeChange::kDone;
}
