#include "logging/log_target_base.h"

#include "logging/log_names.h"
#include "util/path.h"

namespace kiln {

LogTargetBase::LogTargetBase() {
  readLevelMarkers();
}

LogTargetBase::~LogTargetBase() = default;

int32_t LogTargetBase::attachCount() const {
  std::lock_guard<std::mutex> lock(countLock_);
  return attachCount_;
}

void LogTargetBase::readLevelMarkers() {
  level_ = kLogInfo;
  std::wstring path;
  if (!util::getTempFolder(path))
    return;
  std::wstring marker = fileName_;
  if (!util::renameExtension(marker, L".trace") || !util::appendPath(path, marker))
    return;
  if (util::fileExists(path)) {
    level_ = kLogTrace;
    return;
  }
  if (util::renameExtension(path, L".debug") && util::fileExists(path)) {
    level_ = kLogDebug;
    return;
  }
  if (!util::removeFileSpec(path) || !util::appendPath(path, L"qor.trace"))
    return;
  if (util::fileExists(path)) {
    level_ = kLogTrace;
    return;
  }
  if (!util::removeFileSpec(path) || !util::appendPath(path, L"qor.debug"))
    return;
  if (util::fileExists(path))
    level_ = kLogDebug;
}

bool LogTargetBase::setLogFolder(const wchar_t* folder) {
  if (folder && *folder) {
    filePath_ = folder;
  } else {
    // Without a temporary folder there is nowhere to log; a bare file name
    // would land in whatever the current folder happens to be.
    std::wstring temp;
    if (!util::getTempFolder(temp)) {
      fileOk_ = false;
      return false;
    }
    filePath_ = temp;
    if (!util::isDirectory(filePath_))
      util::createDirectoryTree(filePath_);
  }
  if (!util::appendPath(filePath_, kLogFileName)) {
    fileOk_ = false;
    return false;
  }
  file_.close();
  fileName_ = util::fileNameOf(filePath_);
  if (opened_) {
    fileOk_ = openFile(file_);
  } else {
    // Only a test that the file can be opened or created.
    LogFile probe;
    fileOk_ = openFile(probe);
  }
  return fileOk_;
}

}  // namespace kiln
