// The one header of the project that includes <windows.h>, with the
// Windows headers most Windows-only sources need. Those sources include it
// first; the few that use one more subsystem add its own headers after it
// (wincrypt.h, wintrust.h and softpub.h for CryptoAPI and WinTrust; ole2.h,
// oleauto.h and msxml2.h for COM and MSXML; psapi.h and tlhelp32.h in test
// support), all of which expect <windows.h> to come first.
#ifndef KESTREL_UTIL_WIN_SUPPORT_H_
#define KESTREL_UTIL_WIN_SUPPORT_H_

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <aclapi.h>
#include <shlobj.h>
#include <shellapi.h>
#include <shlwapi.h>
#include <sddl.h>

#endif  // KESTREL_UTIL_WIN_SUPPORT_H_
