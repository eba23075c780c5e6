// Which process a client is, and whether its program file may be trusted:
// process id text to image path to verifyFileSignature, plus the small
// platform operations the handshake uses to pick the process to check.
//
// No state survives a call except that enabling the debug privilege changes
// the helper's own token for the rest of its life (Windows only; Linux has
// no such privilege). Main thread only. Failures are reported by the result
// and logged at ERROR level where stated; nothing is thrown except
// std::bad_alloc.
#ifndef KESTREL_TRUST_PROCESS_VERIFICATION_H_
#define KESTREL_TRUST_PROCESS_VERIFICATION_H_

#include <cstdint>
#include <string>

// Verifies the program file of the process whose id the text holds. Logs why
// it fails: no such process (or not openable), no image path, or an image
// that verifyFileSignature refuses.
bool validateClientProcess(std::wstring pidText);

// Enables SeDebugPrivilege on the helper's own token; true when the system
// reported success. Always true on Linux.
bool enableDebugPrivilege();

// The id of the process that started pid, or 0 when it cannot be found.
uint32_t getParentProcessId(uint32_t pid);

// True on Windows versions before Vista (major version below 6), and false
// when the version cannot be read. Always false on Linux.
bool isOsVersionBelow6();

namespace trust_internal {

// strtoul with base 0: "0x" hexadecimal, a leading "0" octal, otherwise
// decimal; leading blanks and a sign are accepted, conversion stops at the
// first character that does not fit, no digits give 0. Values beyond 32 bits
// give 0xFFFFFFFF, as the 32-bit conversion of Windows does.
uint32_t parseProcessId(const std::wstring& text);

enum class PrivilegeChange {
  kNotAttempted,  // the token or the privilege's id could not be had
  kDone,
  kFailed,  // AdjustTokenPrivileges failed; the system error code is given
};
PrivilegeChange changeDebugPrivilege(unsigned long& errorCode);

enum class ImageLookup {
  kFound,
  kNoProcess,  // the process does not exist or cannot be opened
  kNoPath,
};
ImageLookup getProcessImagePath(uint32_t pid, std::wstring& path);

}  // namespace trust_internal

#endif  // KESTREL_TRUST_PROCESS_VERIFICATION_H_
