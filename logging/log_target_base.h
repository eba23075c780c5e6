// The interface of a log target and the data every target carries. A target
// filters entries by level, formats them and stores them; the registry opens
// it when attaching and closes it when the last attachment goes. Only the
// attach count is guarded (by countLock); opening, closing and folder
// changes must not overlap with writes from other threads.
#ifndef KESTREL_LOGGING_LOG_TARGET_BASE_H_
#define KESTREL_LOGGING_LOG_TARGET_BASE_H_

#include <cstdarg>
#include <cstdint>
#include <mutex>
#include <string>

#include "logging/log_file.h"
#include "logging/log_level.h"

namespace kiln {

class LogTargetBase {
 public:
  LogTargetBase();
  LogTargetBase(const LogTargetBase&) = delete;
  LogTargetBase& operator=(const LogTargetBase&) = delete;

  // Opens or creates the log file at filePath into `file`.
  virtual bool openFile(LogFile& file) = 0;
  virtual ~LogTargetBase();
  // Makes the target ready to write; called by TargetRegistry::addTarget.
  virtual bool open() = 0;
  // Releases file and mutex; called when the attach count drops to 0.
  virtual bool close() = 0;
  // `args` null means the format is the message itself. timeStamp is in
  // milliseconds since 1970 UTC; 0 means now. Narrow strings are UTF-8.
  virtual bool writeEntry(LogLevel level,
                          const wchar_t* tag1,
                          const wchar_t* tag2,
                          const wchar_t* tag3,
                          const wchar_t* tag4,
                          const char* context,
                          const char* subContext,
                          const char* format,
                          va_list* args,
                          int64_t timeStamp) = 0;
  virtual bool writeEntry(LogLevel level,
                          const wchar_t* tag1,
                          const wchar_t* tag2,
                          const wchar_t* tag3,
                          const wchar_t* tag4,
                          const wchar_t* context,
                          const wchar_t* subContext,
                          const wchar_t* format,
                          va_list* args,
                          int64_t timeStamp) = 0;

  // Points the target at "Marl_Native.log" in folder (the temporary folder
  // when folder is null or empty) and checks that the file can be opened or
  // created. False, and a target that refuses to open, when it cannot.
  bool setLogFolder(const wchar_t* folder);
  // Chooses the threshold from marker files in the temporary folder: the
  // base name of fileName with ".trace" (10) or ".debug" (20), then
  // "qor.trace" (10), "qor.debug" (20); 30 without any.
  void readLevelMarkers();

  const std::wstring& loggerName() const { return loggerName_; }
  const std::wstring& fileName() const { return fileName_; }
  const std::wstring& filePath() const { return filePath_; }
  LogLevel level() const { return level_; }
  bool fileOk() const { return fileOk_; }
  bool opened() const { return opened_; }
  int32_t attachCount() const;
  // 1 writes UTF-16 LE lines, 0 UTF-8. Takes effect for files opened later.
  uint32_t unicode() const { return unicode_; }
  void setUnicode(uint32_t unicode) { unicode_ = unicode; }

 protected:
  std::wstring loggerName_;
  const std::wstring separator_ = L" | ";
  std::wstring fileName_ = L"KILN.log";
  std::wstring filePath_;
  LogLevel level_ = kLogInfo;
  LogFile file_;
  bool fileOk_ = true;
  bool opened_ = false;

 private:
  friend class TargetRegistry;

  int32_t attachCount_ = 0;
  mutable std::mutex countLock_;
  uint32_t unicode_ = 1;
};

}  // namespace kiln

#endif  // KESTREL_LOGGING_LOG_TARGET_BASE_H_
