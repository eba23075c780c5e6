// What the client needs to know about itself and about paths. No state;
// callable from any thread.
#ifndef KESTREL_CLIENT_LIB_CLIENT_SYSTEM_H_
#define KESTREL_CLIENT_LIB_CLIENT_SYSTEM_H_

#include <cstddef>
#include <string>

namespace kestrel_client {

// "KestrelHelper.exe" on Windows, "kestrel-helper" on Linux.
extern const wchar_t kDefaultHelperFileName[];
// Where the helper is looked for when none is named, relative to the folder
// of the client's program, in order: beside it, then (Linux) where an
// installation puts it, ../libexec/kestrel/.
extern const wchar_t* const kDefaultHelperPlaces[];
extern const size_t kDefaultHelperPlaceCount;
// Whether a parent sees only the low 8 bits of this program's exit status
// (Linux) rather than all 32 (Windows).
extern const bool kEightBitExitStatus;

// What a file without a signature lacks on this target, for a text that
// follows "no signature": "no PATH.sig beside it" on Linux, "no Authenticode
// signature embedded in it" on Windows. `path` is UTF-8.
std::string missingSignatureHint(const std::string& path);

// The system's own message for an error code as the helper reports it in
// errCode (errno on Linux, GetLastError on Windows), as UTF-8 without a
// final period or line end; empty when the system has none.
std::string systemErrorMessage(long long code);

// The path made absolute against the current folder (no link is resolved);
// unchanged when it already is absolute or cannot be made so.
std::wstring absolutePath(const std::wstring& path);

}  // namespace kestrel_client

#endif  // KESTREL_CLIENT_LIB_CLIENT_SYSTEM_H_
