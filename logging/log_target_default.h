// The file target: one line per entry, fields joined by " | ", appended to a
// UTF-16 LE file that starts with FF FE. A file without a UTF-16 mark is
// renamed aside when it is opened, and one of 10 MiB or more when the target
// is attached. Each line is written under a named mutex called after the
// file name, shared by every process that logs into a file of that name.
// Every failure is silent: the results are the only report.
#ifndef KESTREL_LOGGING_LOG_TARGET_DEFAULT_H_
#define KESTREL_LOGGING_LOG_TARGET_DEFAULT_H_

#include <cstdint>
#include <memory>
#include <string>

#include "logging/log_target_base.h"
#include "util/date_time.h"
#include "util/named_mutex.h"

namespace kiln {

class LogTargetDefault : public LogTargetBase {
 public:
  // Local time of a time stamp in milliseconds since 1970 UTC; 0 means now.
  using LocalTimeSource = util::LocalTime (*)(int64_t timeStamp);
  using ThreadIdSource = uint32_t (*)();

  // Size at which an existing file is rotated when the target is attached.
  static constexpr uint64_t kRotationSize = 10485760;

  LogTargetDefault();
  ~LogTargetDefault() override;

  bool openFile(LogFile& file) override;
  bool open() override;
  bool close() override;
  bool writeEntry(LogLevel level,
                  const wchar_t* tag1,
                  const wchar_t* tag2,
                  const wchar_t* tag3,
                  const wchar_t* tag4,
                  const char* context,
                  const char* subContext,
                  const char* format,
                  va_list* args,
                  int64_t timeStamp) override;
  bool writeEntry(LogLevel level,
                  const wchar_t* tag1,
                  const wchar_t* tag2,
                  const wchar_t* tag3,
                  const wchar_t* tag4,
                  const wchar_t* context,
                  const wchar_t* subContext,
                  const wchar_t* format,
                  va_list* args,
                  int64_t timeStamp) override;

  // Renames the log file to its base name, a blank, the date-time text and
  // its extension. False when that name is taken or the rename fails.
  bool rotateLogFile();

  // Where line time stamps, rotation names and thread ids come from, so a
  // test can fix them. Set before the target is attached.
  void setClock(LocalTimeSource localTime, ThreadIdSource threadId);

 private:
  std::wstring buildLine(LogLevel level,
                         const wchar_t* tag1,
                         const wchar_t* tag2,
                         const wchar_t* tag3,
                         const wchar_t* tag4,
                         const wchar_t* context,
                         const wchar_t* subContext,
                         const std::wstring& message,
                         int64_t timeStamp) const;
  // Creates the mutex holder on first use and opens the mutex named after
  // the file; the holder stays empty when that fails.
  void ensureMutex();
  // openFile's work; the caller holds the mutex when there is one.
  bool openFileLocked(LogFile& file);
  // Appends the line up to its first NUL, then CR LF, in the file's encoding.
  bool appendLine(const std::wstring& line);

  std::unique_ptr<util::NamedMutex> mutex_;
  LocalTimeSource localTime_;
  ThreadIdSource threadId_;
};

}  // namespace kiln

#endif  // KESTREL_LOGGING_LOG_TARGET_DEFAULT_H_
