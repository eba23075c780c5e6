// The parts of the log reader that the command is made of and that its
// tests call directly: the decoder, the level filter, the order of rotated
// files, the command line, and the command itself with a stop signal of the
// caller's, so a test can end a follow.
#ifndef KESTREL_CLIENT_LOGREAD_LOG_READER_INTERNAL_H_
#define KESTREL_CLIENT_LOGREAD_LOG_READER_INTERNAL_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "logging/log_level.h"
#include "client/logread/log_reader_platform.h"

namespace kestrel_client {
namespace log_reader {

// Turns the bytes of a log file, fed in pieces of any size, into UTF-8
// lines without their line end (LF, or CR LF). A byte-order mark FF FE at
// the start of the file is skipped; a file without one is read as UTF-16
// LE all the same. A surrogate without its partner and an odd last byte
// become U+FFFD.
class Utf16LineDecoder {
 public:
  // Appends each line the bytes complete to `lines`.
  void feed(const char* bytes, size_t size, std::vector<std::string>& lines);
  // The end of the file: what is pending (a last line without its end, an
  // odd byte, a high surrogate) is appended as a line. The decoder is then
  // as new, for the start of another file.
  void finish(std::vector<std::string>& lines);
  // Drops what is pending, for the start of another file.
  void reset();

 private:
  void unit(uint32_t value, std::vector<std::string>& lines);
  void codePoint(uint32_t value);
  void endLine(std::vector<std::string>& lines);

  bool atFileStart_ = true;
  bool haveByte_ = false;
  unsigned char byte_ = 0;
  uint32_t highSurrogate_ = 0;
  bool lineStarted_ = false;
  std::string line_;
};

// The level of a line as the file target writes it ("MM/dd/yy
// HH:mm:ss:mmm | [LEVEL] | ..."), or nothing when the line does not start
// that way (a further line of a message that holds line breaks). "[NONE]"
// and "[ALL]", which the target writes for values without a name of their
// own, read as kLogNone: such a line passes every threshold.
std::optional<kiln::LogLevel> levelOfLine(const std::string& line);
// The level a name given to --level stands for, in any case: TRACE, DEBUG,
// INFO, WARN, ERROR or FATAL.
std::optional<kiln::LogLevel> levelNamed(const std::wstring& name);

// Keeps the lines at a threshold or above. A line without a level field
// continues the message of the line before it and shares its fate; one
// before any line with a level is kept.
class LevelFilter {
 public:
  explicit LevelFilter(kiln::LogLevel threshold) : threshold_(threshold) {}
  bool keep(const std::string& line);

 private:
  kiln::LogLevel threshold_;
  bool keepingMessage_ = true;
};

// The rotated files beside the log at `path` (its base name, a blank, the
// "M-d-yyyy hh-mm-ss" date and time, its extension), oldest first by that
// date and time. Other names in the folder are left out.
std::vector<std::wstring> rotatedLogFiles(const std::wstring& path);
// Whether `name` is such a rotated name of the log named `logName`; `key`
// then holds year, month, day, hour, minute and second.
bool parseRotatedName(const std::wstring& logName,
                      const std::wstring& name,
                      std::array<int, 6>& key);

// The log the helper of this user writes: NorvaleDownload/Marl_Native.log
// in the helper's temporary folder (helperTempFolder). Empty when there is
// none.
std::wstring defaultLogPath();

struct LogOptions {
  bool help = false;
  bool follow = false;
  bool all = false;
  std::optional<kiln::LogLevel> threshold;
  std::wstring file;  // empty: defaultLogPath()
};

// The words after "log". False with a one-line reason on bad usage.
bool parseLogArguments(const std::vector<std::wstring>& args,
                       LogOptions& options,
                       std::string& error);

// The command once parsed (help aside). A follow ends when `stop` is
// requested, or when a write to `out` fails; its last line is printed only
// once complete. Returns the exit status.
int runLog(const LogOptions& options, std::ostream& out, std::ostream& err, const StopSignal& stop);

}  // namespace log_reader
}  // namespace kestrel_client

#endif  // KESTREL_CLIENT_LOGREAD_LOG_READER_INTERNAL_H_
