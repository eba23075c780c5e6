// Holds the program file open for reading with read sharing only. Every
// later open that wants to write, delete or rename it fails with a sharing
// violation; the open CreateProcessW makes to map the image asks only for
// read and execute access and still succeeds. The open itself fails while
// anyone else has the file open for writing or deleting, which is the case
// for the moment another process replaces it: then nothing is held.
//
// Only a fully qualified local path is opened at all (launch_request.h says
// why each other form is refused), and a file whose final path is on a
// network drive is let go again: its server need not honour the sharing
// lock, and could serve the check and the start different bytes. Each such
// refusal carries its cause in detail(), which the launcher logs.
#include "actions/executable_lock.h"

#include "actions/final_path_win.h"
#include "actions/launch_request.h"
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
  const actions_internal::LaunchPathRefusal form = actions_internal::windowsLaunchPathRefusal(path);
  if (form != actions_internal::LaunchPathRefusal::kNone) {
    lock.detail_ = actions_internal::launchPathRefusalText(form);
    lock.error_ = ERROR_BAD_PATHNAME;
    return lock;
  }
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
  std::wstring finalPath;
  uint32_t error = 0;
  if (!finalPathOfHeldFile(file.get(), finalPath, error)) {
    lock.detail_ = error == ERROR_BAD_PATHNAME ? L"its final path is not on a local drive"
                                               : L"its final path cannot be read";
    lock.error_ = error;
    return lock;
  }
  const std::wstring root = finalPath.substr(0, 3);  // "C:\"
  if (GetDriveTypeW(root.c_str()) == DRIVE_REMOTE) {
    lock.detail_ = L"on a network drive";
    lock.error_ = ERROR_NOT_SUPPORTED;
    return lock;
  }
  lock.state_.reset(new ExecutableLock::State);
  lock.state_->file = std::move(file);
  lock.refusal_ = ExecutableLock::Refusal::kNone;
  return lock;
}
