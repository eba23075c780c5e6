// Which process a client is, and whether its program file may be trusted:
// process id text to image path to verifyFileSignature, plus the small
// platform operations the handshake uses to pick the process to check.
//
// No state survives a call except that enableDebugPrivilege changes the
// helper's own token until it is changed back (Windows only; Linux has no
// such privilege); ScopedDebugPrivilege changes it back itself. Main thread only. Failures are
// reported by the result and logged at ERROR level where stated; nothing is thrown except
// std::bad_alloc.
#ifndef KESTREL_TRUST_PROCESS_VERIFICATION_H_
#define KESTREL_TRUST_PROCESS_VERIFICATION_H_

#include <cstdint>
#include <string>

#include "trust/code_signature.h"

namespace util {
class PinnedProcess;
}

// Verifies the program file of the process whose id the text holds (decimal
// digits only, see parseProcessId). Logs why it fails: no such process (or
// not openable), no image path, an image file that has been deleted, or an
// image that the signature check refuses, with the image's path and the
// check's cause.
bool validateClientProcess(std::wstring pidText);
// The same for a process already pinned. The bytes checked are those of the
// image the process runs, opened through the process itself (Linux:
// /proc/PID/exe while the process is known to be alive; Windows: the image
// name of the process handle, held with read sharing only while it is
// checked), never a name that someone could change in between.
bool validateClientProcess(const util::PinnedProcess& process);

// Enables SeDebugPrivilege on the helper's own token; true when the system
// reported success. Always true on Linux.
bool enableDebugPrivilege();

// Holds SeDebugPrivilege enabled on the helper's own token for its lifetime,
// and then disables it again unless it was enabled already: a program the
// helper starts inherits the token as it is at that moment, and must not
// inherit the right to open every process on the machine. Main thread only.
class ScopedDebugPrivilege {
 public:
  ScopedDebugPrivilege();
  ~ScopedDebugPrivilege();
  ScopedDebugPrivilege(const ScopedDebugPrivilege&) = delete;
  ScopedDebugPrivilege& operator=(const ScopedDebugPrivilege&) = delete;

  // As enableDebugPrivilege's result.
  bool enabled() const { return enabled_; }
  // AdjustTokenPrivileges failed (the system error code is then in
  // errorCode), as opposed to the token or privilege not being found.
  bool failed() const { return failed_; }
  unsigned long errorCode() const { return errorCode_; }

 private:
  bool enabled_ = false;
  bool failed_ = false;
  bool disableAgain_ = false;
  unsigned long errorCode_ = 0;
};

// The id of the process that started pid, or 0 when it cannot be found.
uint32_t getParentProcessId(uint32_t pid);

// True on Windows versions before Vista (major version below 6), and false
// when the version cannot be read. Always false on Linux.
bool isOsVersionBelow6();

namespace trust_internal {

// A process id text from the peer: decimal digits only, no sign, blank,
// prefix or trailing character, within 32 bits. Anything else gives 0, which
// names no process.
uint32_t parseProcessId(const std::wstring& text);

enum class PrivilegeChange {
  kNotAttempted,  // the token or the privilege's id could not be had
  kDone,
  kFailed,  // AdjustTokenPrivileges failed; the system error code is given
};
// Enables the privilege; wasEnabled, when given, tells whether it was
// enabled before the call.
PrivilegeChange changeDebugPrivilege(unsigned long& errorCode, bool* wasEnabled = nullptr);
// Disables it again.
void disableDebugPrivilege();
// Whether it is enabled on the helper's token now. Always false on Linux.
bool debugPrivilegeEnabled();

enum class ImageLookup {
  kFound,      // `trusted` tells the signature check's verdict
  kNoProcess,  // the process has ended or cannot be looked at
  kNoPath,     // its image cannot be named or opened
  kDeleted,    // its image file has been deleted or replaced
};
// What the signature check made of the image a lookup found.
struct ImageCheck {
  std::wstring path;  // the image's path, as the system names it
  SignatureVerdict verdict = SignatureVerdict::kUnreadable;
};
// Opens the image of the pinned process and checks its signature; `check`
// is filled when the result is kFound.
ImageLookup checkProcessImage(const util::PinnedProcess& process, ImageCheck& check);

}  // namespace trust_internal

#endif  // KESTREL_TRUST_PROCESS_VERIFICATION_H_
