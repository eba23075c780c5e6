// Windows: CreateProcessW, or ShellExecuteExW with the "runas" verb, which
// shows the elevation prompt. The helper's manifest asks for administrator
// rights, so a client that is not elevated itself needs --elevate on a real
// Windows; CreateProcessW then fails with ERROR_ELEVATION_REQUIRED.
#include "client/lib/helper_process.h"

#include <string>
#include <utility>
#include <vector>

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
  wchar_t buffer[512] = {};
  const DWORD length =
      FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                     buffer, static_cast<DWORD>(sizeof(buffer) / sizeof(buffer[0])), nullptr);
  std::wstring text(buffer, length);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L'.'))
    text.pop_back();
  std::string utf8;
  util::toUtf8(text, utf8);
  if (utf8.empty())
    utf8 = "system error";
  return utf8 + " (error " + std::to_string(code) + ")";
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

std::unique_ptr<HelperProcess> createPlainly(const HelperLaunch& launch, std::string& error) {
  std::wstring commandLine = L"\"" + launch.helperPath + L"\" --pipename=" + launch.pipeName;
  std::vector<wchar_t> buffer(commandLine.begin(), commandLine.end());
  buffer.push_back(L'\0');
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info = {};
  if (!CreateProcessW(launch.helperPath.c_str(), buffer.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      nullptr, &startup, &info)) {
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
