// Holds the program file open for reading with read sharing only. Every
// later open that wants to write, delete or rename it fails with a sharing
// violation; the open CreateProcessW makes to map the image asks only for
// read and execute access and still succeeds.
#include "actions/executable_lock.h"

#include "util/scoped_handle_win.h"
#include "util/win_support.h"

struct ExecutableLock::State {
  util::ScopedHandle file;
};

ExecutableLock::ExecutableLock() = default;
ExecutableLock::~ExecutableLock() = default;
ExecutableLock::ExecutableLock(ExecutableLock&& other) noexcept = default;
ExecutableLock& ExecutableLock::operator=(ExecutableLock&& other) noexcept = default;

bool ExecutableLock::held() const {
  return state_ && state_->file.valid();
}

void ExecutableLock::release() {
  state_.reset();
}

ExecutableLock lockExecutableForLaunch(const std::wstring& path) {
  ExecutableLock lock;
  // Opening leaves a last error behind that nobody asked for.
  DWORD saved = GetLastError();
  util::ScopedHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  SetLastError(saved);
  if (file.valid()) {
    lock.state_.reset(new ExecutableLock::State);
    lock.state_->file = std::move(file);
  }
  return lock;
}
