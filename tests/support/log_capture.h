// What the helper logs, read back as entries of a level and a message, so
// that a test compares both: a line logged at the wrong level fails as a
// wrong text would.
#ifndef KESTREL_TESTS_SUPPORT_LOG_CAPTURE_H_
#define KESTREL_TESTS_SUPPORT_LOG_CAPTURE_H_

#include <ostream>
#include <string>
#include <vector>

#include "logging/log_level.h"
#include "logging/logger.h"
#include "tests/support/test_support.h"

namespace testing_support {

struct LogEntry {
  kiln::LogLevel level;
  std::wstring message;
};
bool operator==(const LogEntry& a, const LogEntry& b);
bool operator!=(const LogEntry& a, const LogEntry& b);
// "[LEVEL] message", for failure messages.
void PrintTo(const LogEntry& entry, std::ostream* os);
using LogEntries = std::vector<LogEntry>;

inline LogEntry infoEntry(const std::wstring& message) {
  return {kiln::kLogInfo, message};
}
inline LogEntry warnEntry(const std::wstring& message) {
  return {kiln::kLogWarn, message};
}
inline LogEntry errorEntry(const std::wstring& message) {
  return {kiln::kLogError, message};
}

// The entries of a log file the file target wrote, in order. A line is
// "stamp | [LEVEL] | four tags | context | subContext | thread | message";
// a level name this reader does not know reads as -1, a line of fewer
// fields as level -1 with the whole line for its message.
LogEntries logEntriesOf(const std::wstring& logPath);
LogEntries logEntriesOfLines(const std::vector<std::wstring>& lines);

// The log of a helper started with `tempFolder` as its temporary folder:
// NorvaleDownload/Marl_Native.log there, or in the protected folder where a
// root or elevated helper moves it (util::helperTempPath).
std::wstring helperLogPath(const std::wstring& tempFolder);

// What helpers started with `tempFolder` log from the construction on. Where
// the log is the protected one, which every root or elevated helper of the
// machine shares, the lines it held before are left out.
class HelperLog {
 public:
  explicit HelperLog(const std::wstring& tempFolder);
  const std::wstring& path() const { return path_; }
  std::vector<std::wstring> lines() const;
  LogEntries entries() const;

 private:
  std::wstring path_;
  size_t start_ = 0;
};

// Records what this process logs at INFO and above while it lives, through
// a file target of its own attached the way start-up attaches the helper's.
class LogCapture {
 public:
  LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  LogEntries entries() const;
  // Only the entries above INFO: the failure trail without the audit lines
  // of what was started.
  LogEntries problems() const;

 private:
  ScopedTempDir folder_;
  kiln::LoggerHandle handle_;
};

}  // namespace testing_support

#endif  // KESTREL_TESTS_SUPPORT_LOG_CAPTURE_H_
