/*
 * Implements the platform half of the test helpers for Windows. It reads handle, thread and
 * working-set counts, starts children with CreateProcessW using a quoted command line and a merged
 * wide environment block, and waits with a time-out that terminates the child. It also fills a
 * one-instance named pipe itself, checks whether a folder held without delete sharing can be
 * renamed, and remakes directory symlinks. Dropping to another user always fails here.
 */
#include "tests/support/test_support.h"

#include "util/scoped_handle_win.h"
#include "tests/support/windows_quoting.h"
// Process counters and snapshots, which <windows.h> leaves out.
#include <psapi.h>
#include <tlhelp32.h>

namespace testing_support {

bool canDropToUnprivilegedUser() {
  return false;
}

bool dropToUnprivilegedUser() {
  return false;
}

bool readProcessResources(uint32_t pid, ProcessResources& resources) {
  util::ScopedKernelHandle process(
      OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, static_cast<DWORD>(pid)));
  DWORD handles = 0;
  PROCESS_MEMORY_COUNTERS memory = {};
  memory.cb = sizeof(memory);
  // Any failed query returns false before anything is written to resources.
  if (!process.valid() || !GetProcessHandleCount(process.get(), &handles) ||
      !K32GetProcessMemoryInfo(process.get(), &memory, sizeof(memory)))
    return false;
  resources.handles = handles;
  resources.residentBytes = memory.WorkingSetSize;
  // The snapshot lists the threads of every process, so threads are counted by comparing their
  // owner id with pid.
  util::ScopedFileHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  THREADENTRY32 thread = {};
  thread.dwSize = sizeof(thread);
  if (!snapshot.valid() || !Thread32First(snapshot.get(), &thread))
    return false;
  resources.threads = 0;
  do {
    if (thread.th32OwnerProcessID == pid)
      ++resources.threads;
  } while (Thread32Next(snapshot.get(), &thread));
  return true;
}

std::vector<std::wstring> wideArguments(int, char**) {
  std::vector<std::wstring> args;
  int n = 0;
  // argc and argv are ignored; the UTF-16 command line is parsed again so that arguments outside
  // the ANSI code page survive.
  util::ScopedLocalMemory<LPWSTR*> list(CommandLineToArgvW(GetCommandLineW(), &n));
  if (!list.valid())
    return args;
  for (int i = 0; i < n; ++i)
    args.push_back(list.get()[i]);
  return args;
}

std::wstring programName(const std::wstring& baseName) {
  return baseName + L".exe";
}

std::map<std::wstring, std::wstring> tempFolderEnvironment(const std::wstring& folder) {
  return {{L"TMP", folder}, {L"TEMP", folder}};
}

struct ChildProcess::State {
  util::ScopedKernelHandle process;
  DWORD pid = 0;
  bool done = false;
};

ChildProcess::ChildProcess(const std::wstring& program,
                           const std::vector<std::wstring>& args,
                           const std::map<std::wstring, std::wstring>& env)
    : state_(new State) {
  // The program is also the first word of the command line, so the child sees it as argv[0].
  std::wstring commandLine = quoteWindowsArgument(program);
  for (const auto& a : args)
    commandLine += L" " + quoteWindowsArgument(a);

  // Environment block: ours with the overrides, "name=value\0...\0\0".
  std::map<std::wstring, std::wstring> all;
  if (LPWCH block = GetEnvironmentStringsW()) {
    for (LPWCH p = block; *p; p += wcslen(p) + 1) {
      std::wstring entry(p);
      // The search starts at index 1 because some entries, such as the per-drive ones, begin with
      // '='.
      size_t eq = entry.find(L'=', 1);
      if (eq != std::wstring::npos)
        all[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    FreeEnvironmentStringsW(block);
  }
  for (const auto& kv : env)
    all[kv.first] = kv.second;
  std::wstring envBlock;
  for (const auto& kv : all) {
    envBlock += kv.first + L"=" + kv.second;
    envBlock += L'\0';
  }
  // A second terminator ends the block after the last "name=value" entry.
  envBlock += L'\0';

  STARTUPINFOW si = {};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi = {};
  // The command line is passed by a non-const pointer because CreateProcessW may write to it;
  // CREATE_UNICODE_ENVIRONMENT marks the block as wide, and handles are not inherited.
  if (CreateProcessW(program.c_str(), &commandLine[0], nullptr, nullptr, FALSE,
                     CREATE_UNICODE_ENVIRONMENT, &envBlock[0], nullptr, &si, &pi)) {
    // The thread handle is never used, so it is closed when this scope ends.
    util::ScopedKernelHandle thread(pi.hThread);
    state_->process.reset(pi.hProcess);
    state_->pid = pi.dwProcessId;
  }
}

ChildProcess::~ChildProcess() {
  if (state_->process.valid() && !state_->done) {
    TerminateProcess(state_->process.get(), 1);
    // Waits at most 5 seconds for the terminated child to go.
    WaitForSingleObject(state_->process.get(), 5000);
  }
  delete state_;
}

bool ChildProcess::started() const {
  return state_->process.valid();
}

uint32_t ChildProcess::pid() const {
  return state_->pid;
}

ChildResult ChildProcess::wait(int timeoutMs) {
  ChildResult result;
  if (!state_->process.valid() || state_->done)
    return result;
  result.started = true;
  DWORD w = WaitForSingleObject(state_->process.get(), static_cast<DWORD>(timeoutMs));
  // Any result other than WAIT_OBJECT_0, a failed wait included, is handled as a time-out.
  if (w != WAIT_OBJECT_0) {
    TerminateProcess(state_->process.get(), 1);
    WaitForSingleObject(state_->process.get(), 5000);
    state_->done = true;
    result.timedOut = true;
    return result;
  }
  DWORD code = 0;
  GetExitCodeProcess(state_->process.get(), &code);
  state_->done = true;
  result.exitCode = code;
  return result;
}

}  // namespace testing_support

namespace testing_support {

std::wstring getEnvironment(const std::wstring& name) {
  wchar_t buffer[32768];
  DWORD n = GetEnvironmentVariableW(name.c_str(), buffer, 32768);
  // Both a missing variable and one longer than the buffer come back empty, the same as an empty
  // value.
  return (n == 0 || n >= 32768) ? std::wstring() : std::wstring(buffer, n);
}

void setEnvironment(const std::wstring& name, const std::wstring& value) {
  SetEnvironmentVariableW(name.c_str(), value.empty() ? nullptr : value.c_str());
}

const bool kStartChecksWindowsPathForms = true;
const bool kStartFiltersEnvironment = true;

PipeThatTakesNoOne::PipeThatTakesNoOne(const std::wstring& path) {
  // At most one instance and zero buffer sizes, so once its only instance is taken, no one else
  // can open the pipe.
  HANDLE server = CreateNamedPipeW(path.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1,
                                   0, 0, 0, nullptr);
  if (server == INVALID_HANDLE_VALUE)
    return;
  held_.push_back(reinterpret_cast<intptr_t>(server));
  // Its only instance, taken by ourselves.
  HANDLE client = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  // The client end taken by this object occupies the only instance.
  if (client == INVALID_HANDLE_VALUE)
    return;
  held_.push_back(reinterpret_cast<intptr_t>(client));
  valid_ = true;
}

PipeThatTakesNoOne::~PipeThatTakesNoOne() {
  for (intptr_t handle : held_)
    CloseHandle(reinterpret_cast<HANDLE>(handle));
}

bool heldFolderCanBeRenamed(const std::wstring& folder) {
  // FILE_FLAG_BACKUP_SEMANTICS is needed to open a folder; leaving out FILE_SHARE_DELETE is what
  // can refuse the rename.
  util::ScopedFileHandle held(CreateFileW(folder.c_str(), GENERIC_READ,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  const std::wstring moved = folder + L".moved";
  if (!held.valid() || !MoveFileExW(folder.c_str(), moved.c_str(), 0))
    return false;
  // The folder is moved back and the result is ignored; true reports only that the first move
  // worked.
  MoveFileExW(moved.c_str(), folder.c_str(), 0);
  return true;
}

bool replaceDirectoryLink(const std::wstring& link, const std::wstring& target) {
  // The old link is removed first, and a failure here is ignored; the name is missing until the
  // new link exists.
  RemoveDirectoryW(link.c_str());
  // INVALID_FILE_ATTRIBUTES has every bit set, so the second test is needed to reject a missing
  // name that would pass the reparse-point check.
  if (!CreateSymbolicLinkW(link.c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY))
    return false;
  // Some systems (Wine) report success without making a link.
  return (GetFileAttributesW(link.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
         GetFileAttributesW(link.c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace testing_support
