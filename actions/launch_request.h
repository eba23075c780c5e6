// The rules a Windows start of a verified program follows, as pure functions
// the tests drive on both targets: which path forms may be started, how the
// held file's final name becomes the path started, which environment
// variables the started program does not inherit, what CreateProcessW is
// asked, and what happens when the system refuses the DLL search attribute.
// process_start_win.cpp and executable_lock_win.cpp make the system calls.
//
// Portable; no state except what a caller passes in. Any thread.
#ifndef KESTREL_ACTIONS_LAUNCH_REQUEST_H_
#define KESTREL_ACTIONS_LAUNCH_REQUEST_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace actions_internal {

// Why a requested path is not a fully qualified local path ("X:\..."); kNone
// when it is one. Any other form would let the system pick the file: a
// relative name is searched for (the helper's own folder first), a
// drive-relative or rooted one depends on the current folder, "\\?\" and
// "\\.\" skip the system's own checks, a UNC or WebDAV server need not honour
// the helper's sharing lock, and a colon after the drive names a stream.
enum class LaunchPathRefusal {
  kNone,
  kEmpty,
  kRelative,       // sub\setup.exe
  kDriveRelative,  // C:setup.exe
  kRooted,         // \setup.exe
  kDevicePath,     // \\?\C:\setup.exe, \\.\C:\setup.exe
  kUnc,            // \\server\share\setup.exe
  kStream,         // C:\dir\setup.exe:stream
};
LaunchPathRefusal windowsLaunchPathRefusal(const std::wstring& path);
// The cause as the log says it.
const wchar_t* launchPathRefusalText(LaunchPathRefusal refusal);

// The plain drive path ("C:\dir\setup.exe") in a final name as
// GetFinalPathNameByHandleW gives it with VOLUME_NAME_DOS
// ("\\?\C:\dir\setup.exe"). False for every other form: a file reached over
// the network ("\\?\UNC\..."), a volume without a drive letter, or a name
// that is not fully qualified once the prefix is gone.
bool plainPathOfFinalName(const std::wstring& finalName, std::wstring& plain);

// Whether a variable (by name, compared as Windows does, without regard to
// case) makes a runtime load code of the user's choice into the program: the
// .NET profiler, startup-hook, runtime-location and configuration variables,
// and the application-compatibility layer. The one table is in
// launch_request.cpp and in docs/security.md.
bool isCodeLoadingVariable(const std::wstring& name);
// The entries ("NAME=value") of an environment block without those.
// Entries whose name starts with "=" (the per-drive folders) are kept.
std::vector<std::wstring> launchEnvironment(const std::vector<std::wstring>& entries);

// What CreateProcessW is asked to do.
struct CreateRequest {
  std::wstring application;  // lpApplicationName: the verified final path
  std::wstring commandLine;  // starts with the same path, quoted
  std::wstring folder;       // the working folder: the path's folder
  std::vector<std::wstring> environment;
  // Ask for PREFER_SYSTEM32 and NO_REMOTE image loads (STARTUPINFOEXW).
  bool preferSystemDlls = true;
};

// The request for starting finalPath (a plain drive path) with args in the
// given environment. False when the path has no folder.
bool makeCreateRequest(const std::wstring& finalPath,
                       const std::vector<std::wstring>& args,
                       const std::vector<std::wstring>& environment,
                       CreateRequest& request);

// Whether the system has refused the DLL search attribute in this process;
// once it has, starts no longer ask for it. The process keeps one.
struct AttributeSupport {
  bool refused = false;
};

// Calls create with the request; when the system refuses the attribute
// (refusesAttribute of the error is true), logs that once per `support`,
// notes it there, and calls create again without it. create returns true
// for a started program and sets error otherwise.
bool createWithFallback(CreateRequest& request,
                        AttributeSupport& support,
                        const std::function<bool(const CreateRequest&, uint32_t& error)>& create,
                        const std::function<bool(uint32_t error)>& refusesAttribute,
                        uint32_t& error);

}  // namespace actions_internal

#endif  // KESTREL_ACTIONS_LAUNCH_REQUEST_H_
