// What the signature test needs from the platform to hand the verifier open
// files of every kind, and the expectations that differ between the targets
// on purpose.
#ifndef KESTREL_TRUST_SIGNATURE_TEST_PLATFORM_H_
#define KESTREL_TRUST_SIGNATURE_TEST_PLATFORM_H_

#include <string>

#include "trust/code_signature.h"
#include "util/native_handle.h"

namespace signature_test {

// An open file as verifyOpenFileSignature takes it, closed by its owner.
using OpenedFile = util::NativeHandle;

// Opens a file, a folder or a device for reading, letting others write,
// rename and delete it meanwhile. Never blocks.
OpenedFile openForReading(const std::wstring& path);

// An anonymous pipe.
bool makePipe(OpenedFile& readEnd, OpenedFile& writeEnd);
// Writes all bytes, blocking as needed; false on error.
bool writeAll(OpenFileRef file, const std::string& bytes);
// Reads until the end of the stream.
void drain(OpenFileRef file);

// Renames from to `to`; fails when `to` exists.
bool renameFile(const std::wstring& from, const std::wstring& to);

// A device: /dev/zero, which reads without end; NUL.
extern const wchar_t kDevicePath[];

// Whether the verifier refuses a chain whose root no trust store holds, and
// a leaf without the code-signing usage. The Linux verifier checks both.
// Wine's WinVerifyTrust, under which the Windows build is tested, accepts
// both (its chain engine flags the untrusted root, its policy ignores it);
// Windows itself refuses both.
extern const bool kVerifierChecksRootAndUsage;
// Whether enableDebugPrivilege and isOsVersionBelow6 ask the system. Linux
// has nothing to ask and stands in with constants, which a test would only
// restate.
extern const bool kAsksSystemForPrivilegeAndVersion;

}  // namespace signature_test

#endif  // KESTREL_TRUST_SIGNATURE_TEST_PLATFORM_H_
