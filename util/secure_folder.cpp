// Portable: the rule itself and the process's chosen temporary folder. Keep
// it free of OS calls; secure_folder_posix.cpp and secure_folder_win.cpp
// gather the facts and act on the verdict.
#include "util/secure_folder.h"

#include <mutex>

namespace util {

namespace {

std::mutex& processTempLock() {
  static std::mutex lock;
  return lock;
}

std::wstring& processTemp() {
  static std::wstring folder;
  return folder;
}

}  // namespace

FolderVerdict judgeFolder(const FolderFacts& facts) {
  if (!facts.isFolder || !facts.ownedByHelper)
    return FolderVerdict::kRefuse;
  return facts.othersMayWrite ? FolderVerdict::kRepair : FolderVerdict::kUse;
}

void setProcessTempFolder(const std::wstring& folder) {
  std::lock_guard<std::mutex> lock(processTempLock());
  processTemp() = folder;
}

std::wstring processTempFolder() {
  std::lock_guard<std::mutex> lock(processTempLock());
  return processTemp();
}

}  // namespace util
