// CreateProcessW, called as the helper always has: no application name (the
// program comes from the quoted start of the command line), a writable copy
// of the line, no inherited handles, no creation flags, the helper's own
// environment, and the working directory given. The held file is not passed
// on: its read-only sharing is what keeps the name bound to it while
// CreateProcessW maps the image.
#include "actions/process_start.h"

#include <vector>

#include "actions/process_launcher.h"
#include "util/path.h"
#include "util/scoped_handle_win.h"
#include "util/win_support.h"

namespace actions_internal {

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

bool startProcess(OpenFileRef,
                  const std::wstring& requestedPath,
                  const std::vector<std::wstring>& args,
                  StartedProcess& process,
                  uint32_t& errorCode) {
  const std::wstring commandLine = buildCommandLine(requestedPath, args);
  std::wstring workingDirectory = requestedPath;
  clearSystemError();
  if (!util::stripFileName(workingDirectory)) {
    errorCode = lastSystemError();
    return false;
  }
  // CreateProcessW may write into the line it is given.
  std::vector<wchar_t> line(commandLine.c_str(), commandLine.c_str() + commandLine.size() + 1);
  STARTUPINFOW startup;
  ZeroMemory(&startup, sizeof(startup));
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info;
  ZeroMemory(&info, sizeof(info));
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      workingDirectory.c_str(), &startup, &info)) {
    errorCode = GetLastError();
    return false;
  }
  process.state_->process.reset(info.hProcess);
  process.state_->id = info.dwProcessId;
  process.state_->path = requestedPath;
  process.state_->thread.reset(info.hThread);
  return true;
}

uint32_t lastSystemError() {
  return GetLastError();
}

void clearSystemError() {
  SetLastError(ERROR_SUCCESS);
}

}  // namespace actions_internal
