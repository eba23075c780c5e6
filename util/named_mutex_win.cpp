#include "util/named_mutex.h"

#include "util/scoped_handle_win.h"

namespace util {

struct NamedMutex::State {
  ScopedHandle handle;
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
  state->handle.reset(CreateMutexW(nullptr, FALSE, name.c_str()));
  if (!state->handle.valid() && GetLastError() == ERROR_ACCESS_DENIED)
    state->handle.reset(OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, name.c_str()));
  if (!state->handle.valid())
    return false;
  slot.state_ = std::move(state);
  return true;
}

}  // namespace util
