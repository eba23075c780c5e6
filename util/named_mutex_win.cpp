/*
 * Backs NamedMutex with a Windows kernel mutex held by the ScopedKernelHandle inside State, so
 * close and destruction drop the handle. openNamedMutex fills the slot first; wait, waitFor and
 * release then act on that handle, and they fail or do nothing while it is absent.
 */
#include "util/named_mutex.h"

#include "util/scoped_handle_win.h"

namespace util {

struct NamedMutex::State {
  ScopedKernelHandle handle;
};

NamedMutex::NamedMutex() = default;
NamedMutex::~NamedMutex() = default;

bool NamedMutex::valid() const {
  return state_ && state_->handle.valid();
}

bool NamedMutex::wait() {
  if (!valid())
    return false;
  DWORD result = WaitForSingleObject(state_->handle.get(), INFINITE);
  if (result == WAIT_ABANDONED) {
    // The wait granted ownership; give it back before reporting failure.
    ReleaseMutex(state_->handle.get());
    return false;
  }
  return result == WAIT_OBJECT_0;
}

NamedMutex::WaitResult NamedMutex::waitFor(std::chrono::milliseconds timeout) {
  if (!valid())
    return WaitResult::kFailed;
  // INFINITE is all ones; anything at or above it would never end.
  const auto limit = static_cast<std::chrono::milliseconds::rep>(INFINITE - 1);
  // A negative or zero timeout only tries. Larger ones are capped at INFINITE - 1, so a timeout of
  // 2^32 ms waits 4294967294 ms.
  const DWORD ms = timeout.count() <= 0
                       ? 0
                       : static_cast<DWORD>(timeout.count() < limit ? timeout.count() : limit);
  switch (WaitForSingleObject(state_->handle.get(), ms)) {
    case WAIT_OBJECT_0:
    case WAIT_ABANDONED:
      return WaitResult::kAcquired;
    case WAIT_TIMEOUT:
      return WaitResult::kTimedOut;
    default:
      return WaitResult::kFailed;
  }
}

void NamedMutex::release() {
  if (valid())
    ReleaseMutex(state_->handle.get());
}

void NamedMutex::close() {
  state_.reset();
}

bool openNamedMutex(const std::wstring& name, NamedMutex& slot) {
  if (slot.valid())
    return true;
  auto state = std::make_unique<NamedMutex::State>();
  // CreateMutexW also opens an existing mutex. When that access is refused, OpenMutexW asks only
  // for the rights to wait and release.
  state->handle.reset(CreateMutexW(nullptr, FALSE, name.c_str()));
  if (!state->handle.valid() && GetLastError() == ERROR_ACCESS_DENIED)
    state->handle.reset(OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, name.c_str()));
  if (!state->handle.valid())
    return false;
  slot.state_ = std::move(state);
  return true;
}

}  // namespace util
