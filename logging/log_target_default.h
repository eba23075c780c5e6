// The file target: one line per entry, fields joined by " | ", appended to a
// UTF-16 LE file that starts with FF FE. A file without a UTF-16 mark is
// renamed aside when it is opened, and one of 10 MiB or more when the target
// is attached and before any line that would go into it. Each line is
// written under a named mutex called after the file name, shared by every
// process that logs into a file of that name.
//
// The mutex is never waited for without limit: a process that holds it for
// ever must not stall the helper. After kMutexWaitBound the line is written
// anyway, as one append that cannot tear or overwrite another line, and
// until a later try finds the mutex free the target only tries it, so a
// mutex that stays taken costs one slow line, not a slow session. A mutex
// that cannot be opened at all does not silence the log either.
//
// A line is always one line: control characters, line and paragraph
// separators in its fields are written as visible escapes ("\x0a",
// "\u2028"), see util::escapeControlCharacters.
//
// Any thread may log; the target serialises its own threads. Every failure
// is silent: the results are the only report.
#ifndef KESTREL_LOGGING_LOG_TARGET_DEFAULT_H_
#define KESTREL_LOGGING_LOG_TARGET_DEFAULT_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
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
  using MutexWait = util::NamedMutex::WaitResult (*)(util::NamedMutex& mutex,
                                                     std::chrono::milliseconds timeout);

  // Size at which the file is rotated, when the target is attached and
  // before a line is appended.
  static constexpr uint64_t kRotationSize = 10485760;
  // When a rotation could not be made (the rotated name is taken, or on
  // Windows another program holds the file without delete sharing), the
  // next try waits until the file has grown by this much, so a failing
  // rotation does not cost a rename on every line.
  static constexpr uint64_t kRotationRetryStep = 1048576;
  // The longest wait for the mutex. Holders keep it for one formatted line,
  // or for the open sequence or a rotation: microseconds, at most some
  // milliseconds on a busy disk. A second is far beyond that, so helpers
  // that share the file do not give up on each other and their lines stay
  // in order; and it is short next to the five seconds the handshake allows for
  // AUTH, so one slow line never costs a session.
  static constexpr std::chrono::milliseconds kMutexWaitBound{1000};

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
  // How long to wait for the mutex and how, so a test can shorten the wait
  // or watch it. Takes effect at the next wait.
  void setMutexWait(std::chrono::milliseconds bound, MutexWait wait);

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
  // Waits for the mutex within the bound, or only tries while the last wait
  // timed out. True when this thread now owns it.
  bool acquireMutex();
  // openFile's work. The caller holds targetLock_, and the mutex unless it
  // could not be had.
  bool openFileLocked(LogFile& file);
  // Before a line: a full file is rotated and a fresh one started; one that
  // another process has already rotated aside is left for the new file at
  // the path. Where neither works the line goes into the file we have.
  void rotateIfFull();
  // Takes the file that was just opened as the one lines go to.
  void useFile(LogFile&& file);
  // Appends the line up to its first NUL, then CR LF, in the file's encoding.
  bool appendLine(const std::wstring& line);

  std::unique_ptr<util::NamedMutex> mutex_;
  LocalTimeSource localTime_;
  ThreadIdSource threadId_;
  std::chrono::milliseconds mutexWaitBound_ = kMutexWaitBound;
  MutexWait mutexWait_;
  // Guards file_, mutex_, opened_ and everything below against this
  // process's other threads; held for at most one bounded mutex wait and
  // one line.
  std::mutex targetLock_;
  bool lastWaitTimedOut_ = false;
  uint64_t rotateAt_ = kRotationSize;
};

}  // namespace kiln

#endif  // KESTREL_LOGGING_LOG_TARGET_DEFAULT_H_
