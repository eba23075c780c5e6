// Windows: CreateProcessW, or ShellExecuteExW with the "runas" verb, which
// shows the elevation prompt. The helper's manifest asks for administrator
// rights, so a client that is not elevated itself needs --elevate on a real
// Windows; CreateProcessW then fails with ERROR_ELEVATION_REQUIRED.
#include "client/lib/helper_process.h"

#include <string>
#include <utility>
#include <vector>

#include "client/lib/client_system.h"
#include "util/attribute_list_win.h"
#include "util/scoped_handle_win.h"
#include "util/text.h"
#include "util/win_support.h"

namespace kestrel_client {
namespace {

// How long a helper that was told to end may take to go.
constexpr DWORD kKillWaitMs = 5000;
// What CreateProcessW reports for a program whose manifest asks for more
// rights than the caller has. MinGW's headers lack the name.
constexpr DWORD kErrorElevationRequired = 740;

std::string systemErrorText(DWORD code) {
  std::string text = systemErrorMessage(code);
  if (text.empty())
    text = "system error";
  return text + " (error " + std::to_string(code) + ")";
}

class WinHelperProcess : public HelperProcess {
 public:
  WinHelperProcess(util::ScopedKernelHandle process, DWORD id)
      : process_(std::move(process)), id_(id) {}
  ~WinHelperProcess() override { kill(); }
  WinHelperProcess(const WinHelperProcess&) = delete;
  WinHelperProcess& operator=(const WinHelperProcess&) = delete;

  uint32_t id() const override { return id_; }

  bool waitForExit(int timeoutMs, uint32_t& exitCode) override {
    if (!ended_) {
      const DWORD waited = WaitForSingleObject(process_.get(), static_cast<DWORD>(timeoutMs));
      if (waited != WAIT_OBJECT_0)
        return false;
      DWORD code = 0;
      if (GetExitCodeProcess(process_.get(), &code))
        exitCode_ = code;
      ended_ = true;
    }
    exitCode = exitCode_;
    return true;
  }

  void kill() override {
    if (ended_)
      return;
    // An elevated helper's handle may not allow this; it then ends by itself.
    if (TerminateProcess(process_.get(), 1))
      WaitForSingleObject(process_.get(), kKillWaitMs);
    ended_ = true;
  }

 private:
  util::ScopedKernelHandle process_;
  const DWORD id_;
  bool ended_ = false;
  uint32_t exitCode_ = 0;
};

// An inheritable duplicate of one of this process's standard handles;
// absent when there is none.
util::ScopedKernelHandle inheritableStdHandle(DWORD which) {
  const HANDLE handle = GetStdHandle(which);
  HANDLE copy = nullptr;
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE ||
      !DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, TRUE,
                       DUPLICATE_SAME_ACCESS))
    return util::ScopedKernelHandle();
  return util::ScopedKernelHandle(copy);
}

std::unique_ptr<HelperProcess> createPlainly(const HelperLaunch& launch, std::string& error) {
  std::wstring commandLine = L"\"" + launch.helperPath + L"\" --pipename=" + launch.pipeName;
  std::vector<wchar_t> buffer(commandLine.begin(), commandLine.end());
  buffer.push_back(L'\0');
  STARTUPINFOEXW startup;
  ZeroMemory(&startup, sizeof(startup));
  startup.StartupInfo.cb = sizeof(STARTUPINFOW);
  DWORD flags = 0;
  BOOL inherit = FALSE;
  // With outputToStderr the helper is given its standard handles
  // explicitly, the client's standard error as its output; it inherits
  // those duplicates and nothing else.
  util::ScopedKernelHandle input;
  util::ScopedKernelHandle output;
  std::vector<HANDLE> inherited;
  // Names the only handles the helper inherits.
  util::AttributeList inheritList;
  if (launch.outputToStderr) {
    input = inheritableStdHandle(STD_INPUT_HANDLE);
    output = inheritableStdHandle(STD_ERROR_HANDLE);
    startup.StartupInfo.dwFlags |= STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = input.get();
    startup.StartupInfo.hStdOutput = output.get();
    startup.StartupInfo.hStdError = output.get();
    for (HANDLE handle : {input.get(), output.get()}) {
      if (handle != nullptr)
        inherited.push_back(handle);
    }
    if (!inherited.empty()) {
      if (!inheritList.set(PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                           inherited.size() * sizeof(HANDLE))) {
        error = "could not set up the helper's output: " + systemErrorText(GetLastError());
        return nullptr;
      }
      startup.StartupInfo.cb = sizeof(startup);
      startup.lpAttributeList = inheritList.list();
      flags |= EXTENDED_STARTUPINFO_PRESENT;
      inherit = TRUE;
    }
  }
  PROCESS_INFORMATION info = {};
  if (!CreateProcessW(launch.helperPath.c_str(), buffer.data(), nullptr, nullptr, inherit, flags,
                      nullptr, nullptr, &startup.StartupInfo, &info)) {
    const DWORD code = GetLastError();
    error = systemErrorText(code);
    if (code == kErrorElevationRequired)
      error += "; start it with --elevate";
    return nullptr;
  }
  util::ScopedKernelHandle thread(info.hThread);
  return std::make_unique<WinHelperProcess>(util::ScopedKernelHandle(info.hProcess),
                                            info.dwProcessId);
}

std::unique_ptr<HelperProcess> createElevated(const HelperLaunch& launch, std::string& error) {
  const std::wstring parameters = L"--pipename=" + launch.pipeName;
  SHELLEXECUTEINFOW info = {};
  info.cbSize = sizeof(info);
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"runas";
  info.lpFile = launch.helperPath.c_str();
  info.lpParameters = parameters.c_str();
  info.nShow = SW_HIDE;
  if (!ShellExecuteExW(&info)) {
    const DWORD code = GetLastError();
    error = systemErrorText(code);
    if (code == ERROR_CANCELLED)
      error += "; the elevation prompt was declined";
    return nullptr;
  }
  util::ScopedKernelHandle process(info.hProcess);
  if (!process.valid()) {
    error = "the system gave no handle of the started helper";
    return nullptr;
  }
  const DWORD id = GetProcessId(process.get());
  return std::make_unique<WinHelperProcess>(std::move(process), id);
}

}  // namespace

std::unique_ptr<HelperProcess> startHelperProcess(const HelperLaunch& launch, std::string& error) {
  return launch.elevate ? createElevated(launch, error) : createPlainly(launch, error);
}

}  // namespace kestrel_client
