// The one header of the project that includes <windows.h>. Windows-only
// sources include this instead of any system header of their own.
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
