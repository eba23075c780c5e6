// Windows: an open process handle pins the process; the user is the text
// form of its token's user SID.
#include "util/pinned_process.h"

#include "util/pinned_process_state.h"
#include "util/scoped_handle_win.h"
#include "util/win_support.h"

namespace util {
namespace {

std::wstring tokenUser(HANDLE process) {
  ScopedKernelHandle token;
  if (!OpenProcessToken(process, TOKEN_QUERY, token.receive()))
    return std::wstring();
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0)
    return std::wstring();
  std::unique_ptr<BYTE[]> buffer(new BYTE[size]);
  if (!GetTokenInformation(token.get(), TokenUser, buffer.get(), size, &size))
    return std::wstring();
  ScopedLocalMemory<wchar_t*> text;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.get())->User.Sid,
                              text.receive()))
    return std::wstring();
  return std::wstring(text.get());
}

}  // namespace

bool PinnedProcess::alive() const {
  return state_ && state_->process.valid() &&
         WaitForSingleObject(state_->process.get(), 0) == WAIT_TIMEOUT;
}

bool pinProcess(uint32_t pid, PinnedProcess& process) {
  if (pid == 0)
    return false;
  auto state = std::make_unique<PinnedProcess::State>();
  state->pid = pid;
  state->pinned = true;
  state->process.reset(
      OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  if (!state->process.valid())
    return false;
  state->user = tokenUser(state->process.get());
  process.reset(std::move(state));
  if (!process.alive()) {
    process.reset(nullptr);
    return false;
  }
  return true;
}

bool pinPipeServer(PipeRef pipe, PinnedProcess& process) {
  ULONG pid = 0;
  if (!GetNamedPipeServerProcessId(static_cast<HANDLE>(pipe), &pid) || pid == 0)
    return false;
  if (!pinProcess(pid, process))
    return false;
  // The server ended and its id went to another process between the two
  // calls: the pipe would now name no process or a different one.
  ULONG again = 0;
  if (!GetNamedPipeServerProcessId(static_cast<HANDLE>(pipe), &again) || again != pid) {
    process.reset(nullptr);
    return false;
  }
  return true;
}

}  // namespace util
