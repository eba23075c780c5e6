// Linux has no sharing modes that would keep other processes from
// replacing the file, so nothing is held yet: the lock is always empty.
// Closing the window here needs the program to be started from an open
// descriptor of the very file that was checked.
#include "actions/executable_lock.h"

struct ExecutableLock::State {};

ExecutableLock::ExecutableLock() = default;
ExecutableLock::~ExecutableLock() = default;
ExecutableLock::ExecutableLock(ExecutableLock&& other) noexcept = default;
ExecutableLock& ExecutableLock::operator=(ExecutableLock&& other) noexcept = default;

bool ExecutableLock::held() const {
  return false;
}

void ExecutableLock::release() {
  state_.reset();
}

ExecutableLock lockExecutableForLaunch(const std::wstring&) {
  return ExecutableLock();
}
