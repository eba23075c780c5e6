// Holds the program file open for reading with read sharing only. Every
// later open that wants to write, delete or rename it fails with a sharing
// violation; the open CreateProcessW makes to map the image asks only for
// read and execute access and still succeeds. The open itself fails while
// anyone else has the file open for writing or deleting, which is the case
// for the moment another process replaces it: then nothing is held.
#include "actions/executable_lock.h"

#include "util/scoped_handle_win.h"
#include "util/win_support.h"

struct ExecutableLock::State {
  util::ScopedFileHandle file;
};

ExecutableLock::ExecutableLock() = default;
ExecutableLock::~ExecutableLock() = default;
ExecutableLock::ExecutableLock(ExecutableLock&& other) noexcept = default;
ExecutableLock& ExecutableLock::operator=(ExecutableLock&& other) noexcept = default;

bool ExecutableLock::held() const {
  return state_ && state_->file.valid();
}

OpenFileRef ExecutableLock::file() const {
  return held() ? state_->file.get() : nullptr;
}

void ExecutableLock::release() {
  state_.reset();
}

ExecutableLock lockExecutableForLaunch(const std::wstring& path) {
  ExecutableLock lock;
  lock.refusal_ = ExecutableLock::Refusal::kOther;
  util::ScopedFileHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) {
    lock.error_ = GetLastError();
    // Only to name the reason in the log: a folder does not open without
    // backup semantics and looks like a denied access.
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (lock.error_ == ERROR_FILE_NOT_FOUND || lock.error_ == ERROR_PATH_NOT_FOUND)
      lock.refusal_ = ExecutableLock::Refusal::kMissing;
    else if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
      lock.refusal_ = ExecutableLock::Refusal::kNotRegularFile;
    return lock;
  }
  // A pipe or a device (a folder does not open without backup semantics)
  // is refused as CreateProcessW would refuse it.
  if (GetFileType(file.get()) != FILE_TYPE_DISK) {
    lock.error_ = ERROR_ACCESS_DENIED;
    lock.refusal_ = ExecutableLock::Refusal::kNotRegularFile;
    return lock;
  }
  lock.state_.reset(new ExecutableLock::State);
  lock.state_->file = std::move(file);
  lock.refusal_ = ExecutableLock::Refusal::kNone;
  return lock;
}
