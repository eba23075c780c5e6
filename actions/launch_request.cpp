// Portable code: no operating-system calls here (see launch_request.h).
#include "actions/launch_request.h"

#include <cwctype>

#include "actions/process_launcher.h"
#include "logging/logger.h"

namespace actions_internal {

namespace {

bool isSeparator(wchar_t c) {
  return c == L'\\' || c == L'/';
}

bool isDriveLetter(wchar_t c) {
  return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z');
}

wchar_t upper(wchar_t c) {
  return (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - L'a' + L'A') : c;
}

bool startsWithIgnoringCase(const std::wstring& text, const std::wstring& start) {
  if (text.size() < start.size())
    return false;
  for (size_t i = 0; i < start.size(); ++i) {
    if (upper(text[i]) != upper(start[i]))
      return false;
  }
  return true;
}

// The variables a started program does not inherit: a name, or the start of
// names when `prefix` is set.
struct CodeLoadingVariable {
  const wchar_t* name;
  bool prefix;
};

const CodeLoadingVariable kCodeLoadingVariables[] = {
    // .NET Framework: COR_ENABLE_PROFILING, COR_PROFILER, COR_PROFILER_PATH
    // (and its _32/_64 forms) load a profiler DLL into every managed program.
    {L"COR_", true},
    // .NET Core and later: the same for CoreCLR.
    {L"CORECLR_", true},
    // Runtime configuration knobs, among them the JIT to load
    // (COMPlus_JitName, DOTNET_JitPath); DOTNET_STARTUP_HOOKS names
    // assemblies to run before Main, DOTNET_ROOT where the runtime itself
    // is loaded from.
    {L"COMPlus_", true},
    {L"DOTNET_", true},
    // Application-compatibility shims, RunAsInvoker among them.
    {L"__COMPAT_LAYER", false},
};

}  // namespace

LaunchPathRefusal windowsLaunchPathRefusal(const std::wstring& path) {
  if (path.empty())
    return LaunchPathRefusal::kEmpty;
  if (isSeparator(path[0])) {
    if (path.size() < 2 || !isSeparator(path[1]))
      return LaunchPathRefusal::kRooted;
    // "\\?\", "\\.\" and their look-alikes reach the object manager.
    if (path.size() >= 3 && (path[2] == L'?' || path[2] == L'.') &&
        (path.size() == 3 || isSeparator(path[3])))
      return LaunchPathRefusal::kDevicePath;
    return LaunchPathRefusal::kUnc;
  }
  if (path.size() < 2 || path[1] != L':' || !isDriveLetter(path[0]))
    return LaunchPathRefusal::kRelative;
  if (path.size() < 3 || !isSeparator(path[2]))
    return LaunchPathRefusal::kDriveRelative;
  if (path.find(L':', 2) != std::wstring::npos)
    return LaunchPathRefusal::kStream;
  return LaunchPathRefusal::kNone;
}

const wchar_t* launchPathRefusalText(LaunchPathRefusal refusal) {
  switch (refusal) {
    case LaunchPathRefusal::kNone:
      break;
    case LaunchPathRefusal::kEmpty:
      return L"no path";
    case LaunchPathRefusal::kRelative:
      return L"a relative path";
    case LaunchPathRefusal::kDriveRelative:
      return L"a path relative to a drive's current folder";
    case LaunchPathRefusal::kRooted:
      return L"a path without a drive";
    case LaunchPathRefusal::kDevicePath:
      return L"a device path";
    case LaunchPathRefusal::kUnc:
      return L"a network path";
    case LaunchPathRefusal::kStream:
      return L"a path naming a file stream";
  }
  return L"a fully qualified local path";
}

bool plainPathOfFinalName(const std::wstring& finalName, std::wstring& plain) {
  static const std::wstring kLocalPrefix = L"\\\\?\\";
  if (finalName.compare(0, kLocalPrefix.size(), kLocalPrefix) != 0)
    return false;
  const std::wstring rest = finalName.substr(kLocalPrefix.size());
  // "\\?\UNC\server\share\..." fails here: it has no drive letter.
  if (windowsLaunchPathRefusal(rest) != LaunchPathRefusal::kNone || rest.find(L'/') != rest.npos)
    return false;
  plain = rest;
  return true;
}

bool isCodeLoadingVariable(const std::wstring& name) {
  for (const CodeLoadingVariable& variable : kCodeLoadingVariables) {
    const std::wstring listed = variable.name;
    if (variable.prefix ? startsWithIgnoringCase(name, listed)
                        : name.size() == listed.size() && startsWithIgnoringCase(name, listed))
      return true;
  }
  return false;
}

std::vector<std::wstring> launchEnvironment(const std::vector<std::wstring>& entries) {
  std::vector<std::wstring> kept;
  for (const std::wstring& entry : entries) {
    // "=C:=C:\dir": the name starts after the first character.
    const size_t equals = entry.find(L'=', 1);
    if (!isCodeLoadingVariable(entry.substr(0, equals)))
      kept.push_back(entry);
  }
  return kept;
}

bool makeCreateRequest(const std::wstring& finalPath,
                       const std::vector<std::wstring>& args,
                       const std::vector<std::wstring>& environment,
                       CreateRequest& request) {
  // By the Windows rules on both targets: up to the last backslash, which a
  // drive's root keeps ("C:\").
  const size_t last = finalPath.rfind(L'\\');
  if (last == std::wstring::npos)
    return false;
  const std::wstring folder = finalPath.substr(0, last == 2 ? 3 : last);
  request.application = finalPath;
  request.commandLine = buildCommandLine(finalPath, args);
  request.folder = folder;
  request.environment = launchEnvironment(environment);
  request.preferSystemDlls = true;
  return true;
}

bool createWithFallback(CreateRequest& request,
                        AttributeSupport& support,
                        const std::function<bool(const CreateRequest&, uint32_t& error)>& create,
                        const std::function<bool(uint32_t error)>& refusesAttribute,
                        uint32_t& error) {
  request.preferSystemDlls = !support.refused;
  error = 0;
  if (create(request, error))
    return true;
  if (!request.preferSystemDlls || !refusesAttribute(error))
    return false;
  support.refused = true;
  kiln::getLogger().logger().warn(
      L"",
      L"Kestrel Helper: the system refused the DLL search policy for started programs (error "
      L"%lu); they start without it",
      static_cast<unsigned long>(error));
  request.preferSystemDlls = false;
  error = 0;
  return create(request, error);
}

}  // namespace actions_internal
