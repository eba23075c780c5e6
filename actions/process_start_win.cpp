// CreateProcessW of the held file by its final path: the name the system
// gives the held handle (GetFinalPathNameByHandleW), with every link and
// short name resolved, as lpApplicationName and as the quoted start of the
// command line, so that nothing is searched for or completed (no ".exe"
// added, no folder tried first), and the working folder is that path's
// folder. The held file's read-only sharing keeps its own name bound to it
// until CreateProcessW has returned; each folder on the path is held open
// as well, without delete sharing, so that none of them can be renamed or
// replaced in that time either (NTFS refuses that by itself; other file
// systems, and Wine, do not), and the file the path then names must be the
// held file itself. The program gets no inherited handles, the
// helper's environment without the variables that load code
// (launch_request.h), and, where the system takes it, a mitigation policy
// that loads its DLLs from the system folder first and never from a remote
// share, so a DLL planted beside it is not loaded in place of a system one.
#include "actions/process_start.h"

#include <memory>
#include <vector>

#include "actions/final_path_win.h"
#include "actions/launch_request.h"
#include "actions/process_launcher.h"
#include "logging/logger.h"
#include "util/attribute_list_win.h"
#include "util/scoped_handle_win.h"
#include "util/win_support.h"

// Newer than the Windows 7 headers the build uses; the values are fixed.
#ifndef PROC_THREAD_ATTRIBUTE_MITIGATION_POLICY
#define PROC_THREAD_ATTRIBUTE_MITIGATION_POLICY 0x00020007
#endif

namespace actions_internal {

namespace {

constexpr DWORD64 kImageLoadNoRemoteAlwaysOn = 0x1ull << 52;
constexpr DWORD64 kImageLoadPreferSystem32AlwaysOn = 0x1ull << 60;
constexpr DWORD64 kStartedProgramPolicy =
    kImageLoadNoRemoteAlwaysOn | kImageLoadPreferSystem32AlwaysOn;

// Per process: once the system has refused the attribute, it is not asked
// again.
AttributeSupport g_attributeSupport;

std::vector<std::wstring> currentEnvironment() {
  std::vector<std::wstring> entries;
  std::unique_ptr<wchar_t, decltype(&FreeEnvironmentStringsW)> block(GetEnvironmentStringsW(),
                                                                     &FreeEnvironmentStringsW);
  if (!block)
    return entries;
  for (const wchar_t* entry = block.get(); *entry != L'\0'; entry += entries.back().size() + 1)
    entries.emplace_back(entry);
  return entries;
}

std::vector<wchar_t> environmentBlock(const std::vector<std::wstring>& entries) {
  std::vector<wchar_t> block;
  for (const std::wstring& entry : entries) {
    block.insert(block.end(), entry.begin(), entry.end());
    block.push_back(L'\0');
  }
  // An empty block still needs two NULs.
  if (block.empty())
    block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

bool createProcess(const CreateRequest& request, PROCESS_INFORMATION& info, uint32_t& error) {
  // CreateProcessW may write into the line it is given.
  std::vector<wchar_t> line(request.commandLine.c_str(),
                            request.commandLine.c_str() + request.commandLine.size() + 1);
  std::vector<wchar_t> environment = environmentBlock(request.environment);
  STARTUPINFOEXW startup;
  ZeroMemory(&startup, sizeof(startup));
  startup.StartupInfo.cb = sizeof(STARTUPINFOW);
  DWORD flags = CREATE_UNICODE_ENVIRONMENT;
  util::AttributeList attributes;
  DWORD64 policy = kStartedProgramPolicy;
  if (request.preferSystemDlls) {
    if (!attributes.set(PROC_THREAD_ATTRIBUTE_MITIGATION_POLICY, &policy, sizeof(policy))) {
      error = GetLastError();
      return false;
    }
    startup.StartupInfo.cb = sizeof(startup);
    startup.lpAttributeList = attributes.list();
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }
  ZeroMemory(&info, sizeof(info));
  if (!CreateProcessW(request.application.c_str(), line.data(), nullptr, nullptr, FALSE, flags,
                      environment.data(), request.folder.c_str(), &startup.StartupInfo, &info)) {
    error = GetLastError();
    return false;
  }
  return true;
}

// Holds each folder on path below the drive's root, outermost first, open
// for reading without delete sharing: a folder so held cannot be renamed,
// moved or deleted until it is let go.
bool holdFolders(const std::wstring& path,
                 std::vector<util::ScopedFileHandle>& folders,
                 uint32_t& error) {
  // "C:\a\b\setup.exe": "C:\a", then "C:\a\b".
  for (size_t end = path.find(L'\\', 3); end != std::wstring::npos;
       end = path.find(L'\\', end + 1)) {
    util::ScopedFileHandle folder(CreateFileW(path.substr(0, end).c_str(), GENERIC_READ,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!folder.valid()) {
      error = GetLastError();
      return false;
    }
    folders.push_back(std::move(folder));
  }
  return true;
}

// Whether path now names the held file: the same file of the same volume.
// The name the system keeps for an open file may be the one it was opened
// by (Wine keeps that even after a folder above it was renamed), so this
// asks the file system, not the handle.
bool namesHeldFile(const std::wstring& path, HANDLE held) {
  util::ScopedFileHandle named(CreateFileW(
      path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  BY_HANDLE_FILE_INFORMATION namedInfo;
  BY_HANDLE_FILE_INFORMATION heldInfo;
  return named.valid() && GetFileInformationByHandle(named.get(), &namedInfo) &&
         GetFileInformationByHandle(held, &heldInfo) &&
         namedInfo.dwVolumeSerialNumber == heldInfo.dwVolumeSerialNumber &&
         namedInfo.nFileIndexHigh == heldInfo.nFileIndexHigh &&
         namedInfo.nFileIndexLow == heldInfo.nFileIndexLow;
}

}  // namespace

static_assert(sizeof(void*) != 4 || sizeof(STARTUPINFOW) == 68,
              "STARTUPINFOW is 68 bytes on 32-bit Windows");

struct StartedProcess::State {
  util::ScopedKernelHandle process;
  util::ScopedKernelHandle thread;
  uint32_t id = 0;
  std::wstring path;
};

StartedProcess::StartedProcess() : state_(new State) {}

StartedProcess::~StartedProcess() = default;

const std::wstring& StartedProcess::path() const {
  return state_->path;
}

uint32_t StartedProcess::id() const {
  return state_->id;
}

uint32_t StartedProcess::waitForExit() {
  if (!state_->process.valid())
    return 0;
  WaitForSingleObject(state_->process.get(), INFINITE);
  DWORD exitCode = 0;
  if (!GetExitCodeProcess(state_->process.get(), &exitCode))
    exitCode = 0;
  return exitCode;
}

bool startProcess(OpenFileRef program,
                  const std::wstring&,
                  const std::vector<std::wstring>& args,
                  StartedProcess& process,
                  uint32_t& errorCode) {
  std::wstring finalPath;
  if (!finalPathOfHeldFile(program, finalPath, errorCode))
    return false;
  // Held until CreateProcessW has returned. A folder swapped before it was
  // held would leave the path naming another file, so the file the path
  // names now must be the held one.
  std::vector<util::ScopedFileHandle> folders;
  if (!holdFolders(finalPath, folders, errorCode))
    return false;
  if (!namesHeldFile(finalPath, static_cast<HANDLE>(program))) {
    kiln::getLogger().logger().error(
        L"", L"Kestrel Helper: the folders of %s changed while it was being started",
        finalPath.c_str());
    errorCode = ERROR_FILE_NOT_FOUND;
    return false;
  }
  CreateRequest request;
  if (!makeCreateRequest(finalPath, args, currentEnvironment(), request)) {
    errorCode = ERROR_BAD_PATHNAME;
    return false;
  }
  PROCESS_INFORMATION info;
  const auto create = [&info](const CreateRequest& r, uint32_t& error) {
    return createProcess(r, info, error);
  };
  // Windows before 10 does not know these policy flags.
  const auto refusesAttribute = [](uint32_t error) {
    return error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_PARAMETER;
  };
  if (!createWithFallback(request, g_attributeSupport, create, refusesAttribute, errorCode))
    return false;
  process.state_->process.reset(info.hProcess);
  process.state_->id = info.dwProcessId;
  process.state_->path = finalPath;
  process.state_->thread.reset(info.hThread);
  return true;
}

}  // namespace actions_internal
