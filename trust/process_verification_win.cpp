// Process, token and version plumbing of the client-process check on
// Windows.
#include "trust/process_verification.h"

#include <vector>

#include "trust/code_signature.h"
#include "util/pinned_process_state.h"
#include "util/scoped_handle_win.h"
#include "util/system_library_win.h"
#include "util/win_support.h"

namespace {

constexpr DWORD kQueryAndReadAccess = PROCESS_QUERY_INFORMATION | PROCESS_VM_READ;  // 0x410
// Long enough for any path the system reports, "\\?\" names included.
constexpr DWORD kImagePathLength = 32768;
constexpr ULONG kProcessBasicInformation = 0;

static_assert(kQueryAndReadAccess == 0x410, "the access mask the check asks for");

// The published layout; 24 bytes on the 32-bit target.
struct ProcessBasicInformation {
  LONG ExitStatus;
  PVOID PebBaseAddress;
  ULONG_PTR AffinityMask;
  LONG BasePriority;
  ULONG_PTR UniqueProcessId;
  ULONG_PTR InheritedFromUniqueProcessId;
};
static_assert(sizeof(void*) != 4 || sizeof(ProcessBasicInformation) == 24,
              "PROCESS_BASIC_INFORMATION is 24 bytes on a 32-bit target");

using NtQueryInformationProcessFunction = LONG(WINAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);

}  // namespace

namespace trust_internal {

namespace {

// Sets the privilege's attributes on the helper's token. previous, when
// given, receives the state before: no entry when nothing changed.
PrivilegeChange setDebugPrivilege(DWORD attributes,
                                  unsigned long& errorCode,
                                  TOKEN_PRIVILEGES* previous) {
  util::ScopedKernelHandle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY,
                        token.receive()))
    return PrivilegeChange::kNotAttempted;
  TOKEN_PRIVILEGES privileges = {};
  privileges.PrivilegeCount = 1;
  if (!LookupPrivilegeValueW(nullptr, L"SeDebugPrivilege", &privileges.Privileges[0].Luid))
    return PrivilegeChange::kNotAttempted;
  privileges.Privileges[0].Attributes = attributes;
  DWORD previousSize = previous != nullptr ? sizeof(*previous) : 0;
  // A partial assignment (ERROR_NOT_ALL_ASSIGNED) still reports success and
  // counts as success.
  if (!AdjustTokenPrivileges(token.get(), FALSE, &privileges, previousSize, previous,
                             previous != nullptr ? &previousSize : nullptr)) {
    errorCode = GetLastError();
    return PrivilegeChange::kFailed;
  }
  return PrivilegeChange::kDone;
}

}  // namespace

PrivilegeChange changeDebugPrivilege(unsigned long& errorCode, bool* wasEnabled) {
  TOKEN_PRIVILEGES previous = {};
  const PrivilegeChange change = setDebugPrivilege(SE_PRIVILEGE_ENABLED, errorCode, &previous);
  // No entry in the previous state: the call changed nothing, so the
  // privilege was enabled already, or the token does not hold it (and it
  // cannot be enabled now either). Some systems (Wine) report the entry
  // unchanged as well.
  if (wasEnabled != nullptr) {
    *wasEnabled = change == PrivilegeChange::kDone &&
                  (previous.PrivilegeCount == 0 ||
                   (previous.Privileges[0].Attributes & SE_PRIVILEGE_ENABLED) != 0);
  }
  return change;
}

void disableDebugPrivilege() {
  unsigned long errorCode = 0;
  setDebugPrivilege(0, errorCode, nullptr);
}

bool debugPrivilegeEnabled() {
  util::ScopedKernelHandle token;
  LUID debug;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.receive()) ||
      !LookupPrivilegeValueW(nullptr, L"SeDebugPrivilege", &debug))
    return false;
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenPrivileges, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (size == 0 || !GetTokenInformation(token.get(), TokenPrivileges, buffer.data(), size, &size))
    return false;
  const auto* privileges = reinterpret_cast<const TOKEN_PRIVILEGES*>(buffer.data());
  for (DWORD i = 0; i < privileges->PrivilegeCount; ++i) {
    const LUID_AND_ATTRIBUTES& entry = privileges->Privileges[i];
    if (entry.Luid.LowPart == debug.LowPart && entry.Luid.HighPart == debug.HighPart)
      return (entry.Attributes & SE_PRIVILEGE_ENABLED) != 0;
  }
  return false;
}

ImageLookup checkProcessImage(const util::PinnedProcess& process, ImageCheck& check) {
  if (!process.alive())
    return ImageLookup::kNoProcess;
  std::vector<wchar_t> buffer(kImagePathLength);
  DWORD length = static_cast<DWORD>(buffer.size());
  if (!QueryFullProcessImageNameW(process.state()->process.get(), 0, buffer.data(), &length) ||
      length == 0)
    return ImageLookup::kNoPath;
  const std::wstring path(buffer.data(), length);
  // Read sharing only: nobody can rewrite or rename the file while it is
  // checked.
  util::ScopedFileHandle image(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!image.valid())
    return ImageLookup::kNoPath;
  check.verdict = checkOpenFileSignature(image.get(), path);
  check.path = path;
  return ImageLookup::kFound;
}

}  // namespace trust_internal

uint32_t getParentProcessId(uint32_t pid) {
  util::ScopedKernelHandle process(OpenProcess(kQueryAndReadAccess, FALSE, pid));
  if (!process.valid())
    return 0;
  // Not in the import table: loaded, like every DLL beyond the known ones,
  // from the system folder only.
  util::SystemLibrary ntdll(L"ntdll.dll");
  NtQueryInformationProcessFunction query = nullptr;
  if (!ntdll.resolve("NtQueryInformationProcess", query))
    return 0;
  ProcessBasicInformation information = {};
  ULONG returned = 0;
  LONG status =
      query(process.get(), kProcessBasicInformation, &information, sizeof(information), &returned);
  if (status != 0 || returned != sizeof(information))
    return 0;
  return static_cast<uint32_t>(information.InheritedFromUniqueProcessId);
}

bool isOsVersionBelow6() {
  OSVERSIONINFOEXW version = {};
  static_assert(sizeof(OSVERSIONINFOEXW) == 284 && sizeof(OSVERSIONINFOW) == 276,
                "the sizes GetVersionExW is offered");
  version.dwOSVersionInfoSize = sizeof(OSVERSIONINFOEXW);
  if (!GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&version))) {
    version.dwOSVersionInfoSize = sizeof(OSVERSIONINFOW);
    if (!GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&version)))
      return false;
  }
  return version.dwMajorVersion < 6;
}
