// Portable: must stay free of OS code, which lives behind
// log_reader_platform.h.
#include "client/logread/log_reader.h"

#include <algorithm>
#include <utility>

#include "client/logread/log_reader_internal.h"
#include "logging/log_names.h"
#include "util/path.h"
#include "util/text.h"

namespace kestrel_client {
namespace log_reader {

namespace {

// U+FFFD, the code point written in place of a surrogate without its partner or an odd last byte.
constexpr uint32_t kReplacement = 0xFFFD;
// Bytes asked for per read in drain; one buffer of this size is allocated per drain call and
// reused for each read in that call.
constexpr size_t kReadChunk = 65536;
const char kCommand[] = "kestrel-client log";
// Lowest to highest. The order sets how thresholdNames lists the names, and both levelNamed and
// levelOfLine look names up in this table.
const kiln::LogLevel kThresholdLevels[] = {kiln::kLogTrace, kiln::kLogDebug, kiln::kLogInfo,
                                           kiln::kLogWarn,  kiln::kLogError, kiln::kLogFatal};

std::string utf8(const std::wstring& text) {
  std::string out;
  util::toUtf8(text, out);
  return out;
}

// Encodes one code point as 1 to 4 bytes, chosen by range. For example, U+00E9 is below 0x800, so
// it becomes 0xC0|(0xE9>>6) = 0xC3, then 0x80|(0xE9&0x3F) = 0xA9. Callers pass at most 0x10FFFF,
// the largest value a surrogate pair combines to, and never a lone surrogate.
void appendUtf8(uint32_t code, std::string& out) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

bool isHighSurrogate(uint32_t unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}

bool isLowSurrogate(uint32_t unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// "MM/dd/yy HH:mm:ss:mmm", as util::formatLogTimeStamp writes it.
bool isLogTimeStamp(const std::string& line, size_t length) {
  // Each '0' in the shape requires a digit; every other character must match exactly. sizeof minus
  // the terminator gives 21 characters.
  static const char kShape[] = "00/00/00 00:00:00:000";
  // `length` is where the first " | " starts, so the stamp must fill the whole text before it, no
  // more and no less.
  if (length != sizeof(kShape) - 1)
    return false;
  for (size_t i = 0; i < length; ++i) {
    if (kShape[i] == '0' ? !isDigit(line[i]) : line[i] != kShape[i])
      return false;
  }
  return true;
}

// Any character above 0x7F makes the result empty, as does empty input. levelNamed treats an empty
// result as no level.
std::string upperAscii(const std::wstring& text) {
  std::string out;
  for (wchar_t c : text) {
    if (c >= L'a' && c <= L'z')
      c = static_cast<wchar_t>(c - L'a' + L'A');
    if (c > 0x7F)
      return std::string();
    out += static_cast<char>(c);
  }
  return out;
}

// Joins the level names in table order: ", " between names and " or " before the last, giving the
// shape "A, B, C, D, E or F".
std::string thresholdNames() {
  std::string names;
  for (size_t i = 0; i < sizeof(kThresholdLevels) / sizeof(kThresholdLevels[0]); ++i) {
    if (i > 0)
      names += i + 1 == sizeof(kThresholdLevels) / sizeof(kThresholdLevels[0]) ? " or " : ", ";
    names += utf8(kiln::levelName(kThresholdLevels[i]));
  }
  return names;
}

bool isSeparator(wchar_t c) {
  // '/' is accepted on every platform, in addition to the platform's own separator.
  return c == L'/' || c == util::kPathSeparator;
}

// Where the file name starts in a path.
size_t fileNameStart(const std::wstring& path) {
  // Scans from the end and returns the index just past the last separator. "logs/a.log" gives 5; a
  // name with no separator gives 0.
  for (size_t i = path.size(); i > 0; --i) {
    if (isSeparator(path[i - 1]))
      return i;
  }
  return 0;
}

// The folder a path's file is in, for listing and watching it.
std::wstring folderOf(const std::wstring& path) {
  // "a.log" gives "."; "logs/a.log" gives "logs"; "/a.log" would give an empty folder and is kept
  // as "/"; "C:\a.log" would give "C:" and is kept as "C:\".
  const size_t start = fileNameStart(path);
  if (start == 0)
    return L".";
  std::wstring folder = path.substr(0, start - 1);
  // "/" alone, or "C:" alone, which would mean drive C's current folder.
  if (folder.empty() || folder.back() == L':')
    folder = path.substr(0, start);
  return folder;
}

// Reads up to `digits` (at least `minDigits`) decimal digits at `at`.
bool readNumber(const std::wstring& text, size_t& at, size_t minDigits, size_t digits, int& value) {
  // `at` moves past every digit read, even when too few were found; callers give up on false
  // anyway. Because `digits` is at most 4 here, `value` cannot overflow.
  value = 0;
  size_t count = 0;
  while (count < digits && at < text.size() && text[at] >= L'0' && text[at] <= L'9') {
    value = value * 10 + (text[at] - L'0');
    ++at;
    ++count;
  }
  return count >= minDigits;
}

// Consumes `c` only when it is next; otherwise `at` is left unchanged.
bool expect(const std::wstring& text, size_t& at, wchar_t c) {
  if (at >= text.size() || text[at] != c)
    return false;
  ++at;
  return true;
}

// Prints lines through the level filter; false once a write has failed,
// which is how a closed output shows.
class LinePrinter {
 public:
  // Without a threshold there is no filter, and every line is printed.
  LinePrinter(std::ostream& out, const std::optional<kiln::LogLevel>& threshold) : out_(out) {
    if (threshold)
      filter_.emplace(*threshold);
  }

  // The filter outlives each call. A continuation line that arrives in a later chunk than its
  // message's first line is therefore still judged with that message.
  bool print(std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
      if (filter_ && !filter_->keep(line))
        continue;
      // The file may not be the helper's, nor written by this version of
      // it: nothing in it may move the cursor, retitle the terminal or
      // pass for a line of its own.
      const std::string shown = util::escapeControlCharacters(line);
      out_.write(shown.data(), static_cast<std::streamsize>(shown.size()));
      out_.put('\n');
    }
    // Cleared so callers can reuse the vector; drain keeps one vector across all its reads.
    lines.clear();
    // Flushed on each call, so a follow shows each line as soon as it is complete rather than when
    // the buffer fills.
    out_.flush();
    return static_cast<bool>(out_);
  }

 private:
  std::ostream& out_;
  std::optional<LevelFilter> filter_;
};

enum class Drained { kAtEnd, kOutputClosed, kReadFailed, kStopped };

// Prints the complete lines from the file's offset to its current end;
// a last line without its end stays in the decoder.
Drained drain(SharedReadFile& file,
              Utf16LineDecoder& decoder,
              LinePrinter& printer,
              const StopSignal& stop,
              uint64_t& consumed) {
  // All reads continue from the file's current offset, so repeated drains of the same open file
  // pick up only bytes appended since the last one.
  std::vector<char> buffer(kReadChunk);
  std::vector<std::string> lines;
  for (;;) {
    // Checked before every read, so a large file is cut short between chunks rather than at its
    // end.
    if (stop.requested())
      return Drained::kStopped;
    const int64_t n = file.read(buffer.data(), buffer.size());
    if (n < 0)
      return Drained::kReadFailed;
    if (n == 0)
      return Drained::kAtEnd;
    // Counts raw bytes read, including an odd byte still held by the decoder. follow compares this
    // count with the file size to notice when the file was cut short.
    consumed += static_cast<uint64_t>(n);
    decoder.feed(buffer.data(), static_cast<size_t>(n), lines);
    if (!printer.print(lines))
      return Drained::kOutputClosed;
  }
}

void reportUnreadable(std::ostream& err, const std::wstring& path, const std::string& reason) {
  err << kCommand << ": cannot read " << utf8(path) << ": " << reason << '\n' << std::flush;
}

// The whole of one file, its last line too, whether complete or not.
// Returns false when the output is closed or a stop was requested.
bool printWholeFile(SharedReadFile& file,
                    const std::wstring& path,
                    LinePrinter& printer,
                    std::ostream& err,
                    const StopSignal& stop,
                    int& status) {
  Utf16LineDecoder decoder;
  uint64_t consumed = 0;
  // A read failure is reported and sets status to 1, but the lines decoded so far are still
  // finished and printed. Only a closed output or a stop skips the last line.
  switch (drain(file, decoder, printer, stop, consumed)) {
    case Drained::kAtEnd:
      break;
    case Drained::kReadFailed:
      reportUnreadable(err, path, "read failed");
      status = 1;
      break;
    case Drained::kOutputClosed:
    case Drained::kStopped:
      return false;
  }
  std::vector<std::string> rest;
  // Flushes any pending partial line, odd byte or high surrogate, and resets the decoder.
  decoder.finish(rest);
  return printer.print(rest);
}

// Follows the log at `path` like `tail -F`, starting with what `file`
// holds from its start (it may not be open yet: the name is then waited
// for). When the name comes to point to another file (the helper renamed
// the full one and started a new one), the old file is read to its end and
// the new one from its start. The name is looked at before the old file is
// read: the helper wrote its last line there before the rename, so that
// read finds it.
int follow(const std::wstring& path,
           SharedReadFile& file,
           FolderWatcher& watcher,
           LinePrinter& printer,
           std::ostream& err,
           const StopSignal& stop,
           int status) {
  Utf16LineDecoder decoder;
  FileIdentity id;
  // Without a known identity, `replaced` can only become true while no file is open, so a rename
  // of the open file then goes unnoticed.
  bool haveId = file.isOpen() && file.identity(id);
  uint64_t consumed = 0;
  bool openFailureReported = false;
  for (;;) {
    if (stop.requested())
      return status;
    FileIdentity now;
    // Taken before the drain below: the old file is read to its end first, then swapped. While
    // nothing is open, any file now at the path counts as a replacement, which triggers an open
    // attempt.
    const bool replaced = identityOfPath(path, now) && (!file.isOpen() || (haveId && now != id));
    if (file.isOpen()) {
      uint64_t size = 0;
      // Cut short in place: read it again from its start.
      if (file.size(size) && size < consumed && file.rewind()) {
        decoder.reset();
        consumed = 0;
      }
      switch (drain(file, decoder, printer, stop, consumed)) {
        case Drained::kAtEnd:
          break;
        case Drained::kReadFailed:
          reportUnreadable(err, path, "read failed");
          // In a follow, a read failure ends the command at once with status 1, unlike
          // printWholeFile, which goes on.
          return 1;
        case Drained::kOutputClosed:
        case Drained::kStopped:
          return status;
      }
    }
    if (replaced) {
      if (file.isOpen()) {
        std::vector<std::string> rest;
        // The old file's last line is printed even without its line end, since nothing more will
        // be appended to that file.
        decoder.finish(rest);
        if (!printer.print(rest))
          return status;
        file.close();
      }
      decoder.reset();
      consumed = 0;
      std::string reason;
      // `file` was closed above or was never open, so this is a fresh open at the start of
      // whatever the name points to now.
      const OpenResult opened = file.open(path, reason);
      if (opened == OpenResult::kOpened) {
        haveId = file.identity(id);
        openFailureReported = false;
        // Loops straight back to drain the new file without waiting for another folder change.
        continue;
      }
      // A missing file is waited for silently. Other failures are reported once until an open
      // succeeds again, so the wait loop does not repeat the message.
      if (opened == OpenResult::kFailed && !openFailureReported) {
        reportUnreadable(err, path, reason + "; waiting");
        openFailureReported = true;
      }
    }
    // Returns on a change in the folder, a stop, or the platform's time bound; the loop then
    // checks everything again.
    watcher.wait(stop);
  }
}

}  // namespace

// Pairs bytes little-endian: the first byte of a pair is held in byte_ across calls, so a chunk
// may end between two bytes. For example, 0x41 then 0x00 gives the unit 0x0041, 'A'.
void Utf16LineDecoder::feed(const char* bytes, size_t size, std::vector<std::string>& lines) {
  for (size_t i = 0; i < size; ++i) {
    const unsigned char byte = static_cast<unsigned char>(bytes[i]);
    if (!haveByte_) {
      byte_ = byte;
      haveByte_ = true;
      continue;
    }
    haveByte_ = false;
    unit(static_cast<uint32_t>(byte_) | (static_cast<uint32_t>(byte) << 8), lines);
  }
}

void Utf16LineDecoder::unit(uint32_t value, std::vector<std::string>& lines) {
  // Only the very first unit of a file can be a skipped BOM; 0xFEFF anywhere later is kept as a
  // character.
  if (atFileStart_) {
    atFileStart_ = false;
    if (value == 0xFEFF)
      return;
  }
  // A pending high surrogate followed by a low one combines. For example, D83D then DE00 gives
  // 0x10000 + (0x3D<<10) + 0x200 = 0x1F600. Any other unit turns the pending surrogate into
  // U+FFFD, and that unit is then handled on its own below.
  if (highSurrogate_ != 0) {
    const uint32_t high = highSurrogate_;
    highSurrogate_ = 0;
    if (isLowSurrogate(value)) {
      codePoint(0x10000 + ((high - 0xD800) << 10) + (value - 0xDC00));
      return;
    }
    codePoint(kReplacement);
  }
  if (isHighSurrogate(value)) {
    highSurrogate_ = value;
    // Marks the line started, so a high surrogate alone at the end of the file still yields a line
    // in finish.
    lineStarted_ = true;
  } else if (isLowSurrogate(value)) {
    codePoint(kReplacement);
  } else if (value == L'\n') {
    endLine(lines);
  } else {
    codePoint(value);
  }
}

void Utf16LineDecoder::codePoint(uint32_t value) {
  lineStarted_ = true;
  appendUtf8(value, line_);
}

void Utf16LineDecoder::endLine(std::vector<std::string>& lines) {
  if (!line_.empty() && line_.back() == '\r')
    line_.pop_back();
  // Cleared after the move so line_ is surely empty for the next line.
  lines.push_back(std::move(line_));
  line_.clear();
  lineStarted_ = false;
}

// Order: a pending high surrogate, then an odd byte, each becomes U+FFFD; then a line is emitted
// only if something started one. A file ending exactly after "\n" adds no empty line.
void Utf16LineDecoder::finish(std::vector<std::string>& lines) {
  if (highSurrogate_ != 0) {
    highSurrogate_ = 0;
    codePoint(kReplacement);
  }
  if (haveByte_) {
    haveByte_ = false;
    codePoint(kReplacement);
  }
  if (lineStarted_)
    endLine(lines);
  reset();
}

// Rebuilds the default state, which also sets atFileStart_ again, so the next file's byte-order
// mark is skipped.
void Utf16LineDecoder::reset() {
  *this = Utf16LineDecoder();
}

std::optional<kiln::LogLevel> levelOfLine(const std::string& line) {
  static const char kSeparator[] = " | ";
  // Only the first " | " counts, and it must sit right after a 21-character time stamp. The '['
  // must follow at once, and a ']' must come after it.
  const size_t separator = line.find(kSeparator);
  if (separator == std::string::npos || !isLogTimeStamp(line, separator))
    return std::nullopt;
  const size_t open = separator + 3;
  const size_t close = line.find(']', open);
  if (open >= line.size() || line[open] != '[' || close == std::string::npos)
    return std::nullopt;
  // After ']' the line must either end or continue with " | ". For example, "[WARN]x" is not a
  // level field.
  if (close + 1 != line.size() && line.compare(close + 1, 3, kSeparator) != 0)
    return std::nullopt;
  const std::string name = line.substr(open + 1, close - open - 1);
  for (kiln::LogLevel level : kThresholdLevels) {
    if (name == utf8(kiln::levelName(level)))
      return level;
  }
  // A well-formed field with an unknown name still counts as a first line with a level, rather
  // than as a continuation line.
  return kiln::kLogNone;
}

// Case-insensitive for ASCII only, so "warn" matches WARN. An empty name, or one with any
// non-ASCII character, matches nothing.
std::optional<kiln::LogLevel> levelNamed(const std::wstring& name) {
  const std::string upper = upperAscii(name);
  for (kiln::LogLevel level : kThresholdLevels) {
    if (!upper.empty() && upper == utf8(kiln::levelName(level)))
      return level;
  }
  return std::nullopt;
}

bool LevelFilter::keep(const std::string& line) {
  // Lines with a level field set the decision; lines without one reuse it. With threshold WARN, an
  // INFO line and its continuation lines are dropped, and the next ERROR line is kept.
  if (const std::optional<kiln::LogLevel> level = levelOfLine(line))
    keepingMessage_ = *level >= threshold_;
  return keepingMessage_;
}

bool parseRotatedName(const std::wstring& logName,
                      const std::wstring& name,
                      std::array<int, 6>& key) {
  // The log target's rotateLogFile: base name, separator, "M-d-yyyy
  // hh-mm-ss", extension (logging/log_names.h).
  const size_t dot = logName.rfind(L'.');
  // Splits at the last dot: "app.log" gives stem "app" and extension ".log". A name without a dot
  // has an empty extension.
  const std::wstring stem = dot == std::wstring::npos ? logName : logName.substr(0, dot);
  const std::wstring extension = dot == std::wstring::npos ? std::wstring() : logName.substr(dot);
  const std::wstring prefix = stem + kiln::kRotatedNameSeparator;
  // The name must be strictly longer than prefix plus extension, so some text lies between them to
  // parse.
  if (name.size() <= prefix.size() + extension.size() ||
      name.compare(0, prefix.size(), prefix) != 0 ||
      name.compare(name.size() - extension.size(), extension.size(), extension) != 0) {
    return false;
  }
  const std::wstring text =
      name.substr(prefix.size(), name.size() - prefix.size() - extension.size());
  int month = 0, day = 0, year = 0, hour = 0, minute = 0, second = 0;
  size_t at = 0;
  // Month and day take one or two digits, the year exactly four, and each time part exactly two;
  // the whole middle text must be consumed.
  if (!readNumber(text, at, 1, 2, month) || !expect(text, at, L'-') ||
      !readNumber(text, at, 1, 2, day) || !expect(text, at, L'-') ||
      !readNumber(text, at, 4, 4, year) || !expect(text, at, L' ') ||
      !readNumber(text, at, 2, 2, hour) || !expect(text, at, L'-') ||
      !readNumber(text, at, 2, 2, minute) || !expect(text, at, L'-') ||
      !readNumber(text, at, 2, 2, second) || at != text.size()) {
    return false;
  }
  // Checks ranges only: day 31 passes for any month, and second 60 is accepted.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
    return false;
  // Year first, so comparing keys as arrays orders files by age.
  key = {year, month, day, hour, minute, second};
  return true;
}

std::vector<std::wstring> rotatedLogFiles(const std::wstring& path) {
  const size_t nameStart = fileNameStart(path);
  const std::wstring logName = path.substr(nameStart);
  std::vector<std::wstring> names;
  // A path ending in a separator has no file name, and a folder that cannot be listed gives no
  // rotated files; both return an empty list.
  if (logName.empty() || !listFolderNames(folderOf(path), names))
    return {};
  std::vector<std::pair<std::array<int, 6>, std::wstring>> rotated;
  for (const std::wstring& name : names) {
    std::array<int, 6> key;
    if (parseRotatedName(logName, name, key))
      rotated.emplace_back(key, name);
  }
  // The names put the month first, so their text order is not their age.
  std::sort(rotated.begin(), rotated.end());
  std::vector<std::wstring> paths;
  for (const auto& entry : rotated)
    paths.push_back(path.substr(0, nameStart) + entry.second);
  return paths;
}

std::wstring defaultLogPath() {
  // Any failing step, including an empty temporary folder, yields an empty path, which runLog
  // reports.
  std::wstring path = helperTempFolder();
  if (path.empty() || !util::appendPath(path, kiln::kLogFolderName) ||
      !util::appendPath(path, kiln::kLogFileName)) {
    return std::wstring();
  }
  return path;
}

bool parseLogArguments(const std::vector<std::wstring>& args,
                       LogOptions& options,
                       std::string& error) {
  // Reset first, so nothing from a previous use of `options` carries over.
  options = LogOptions();
  const std::wstring levelPrefix = L"--level=";
  bool optionsEnded = false;
  bool haveFile = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::wstring& arg = args[i];
    // A lone "-", an empty word and every word after "--" are taken as FILE, not as options.
    const bool isOption = !optionsEnded && arg.size() > 1 && arg[0] == L'-';
    if (!isOption) {
      if (haveFile) {
        error = "only one FILE, got '" + utf8(options.file) + "' and '" + utf8(arg) + "'";
        return false;
      }
      if (arg.empty()) {
        error = "FILE is empty";
        return false;
      }
      options.file = arg;
      haveFile = true;
      continue;
    }
    if (arg == L"--") {
      optionsEnded = true;
    } else if (arg == L"--help" || arg == L"-h") {
      // Returns at once; later words, even invalid ones, are not looked at.
      options.help = true;
      return true;
    } else if (arg == L"--follow" || arg == L"-f") {
      options.follow = true;
    } else if (arg == L"--all") {
      options.all = true;
    } else if (arg == L"--level" || arg.compare(0, levelPrefix.size(), levelPrefix) == 0) {
      std::wstring value;
      if (arg == L"--level") {
        if (i + 1 == args.size()) {
          error = "--level needs a level: " + thresholdNames();
          return false;
        }
        // The next word is taken as the value even if it starts with '-'.
        value = args[++i];
      } else {
        value = arg.substr(levelPrefix.size());
      }
      options.threshold = levelNamed(value);
      if (!options.threshold) {
        error = "unknown level '" + utf8(value) + "'; the levels are " + thresholdNames();
        return false;
      }
    } else {
      error = "unknown option '" + utf8(arg) + "'";
      return false;
    }
  }
  return true;
}

int runLog(const LogOptions& options,
           std::ostream& out,
           std::ostream& err,
           const StopSignal& stop) {
  const std::wstring path = options.file.empty() ? defaultLogPath() : options.file;
  if (path.empty()) {
    err << kCommand << ": cannot tell where the temporary folder is; name the log as FILE\n"
        << std::flush;
    return 1;
  }
  // Which of the helper's logs it is may not be plain to the reader.
  if (options.file.empty())
    err << kCommand << ": reading " << utf8(path) << '\n' << std::flush;
  LinePrinter printer(out, options.threshold);
  // Watching starts before the first read, so no change after it is missed.
  std::optional<FolderWatcher> watcher;
  // Created before the current file is opened, so an append or rename that happens between that
  // open and the first wait still ends the wait.
  if (options.follow)
    watcher.emplace(folderOf(path));

  // The current file is opened before the rotated ones are listed: one
  // rotated after that is the file we hold, and is read once, from it.
  SharedReadFile current;
  std::string reason;
  const OpenResult opened = current.open(path, reason);
  FileIdentity currentId;
  // Used to skip a rotated name that is the very file just opened as the current log, so it is
  // printed only once.
  const bool haveCurrentId = opened == OpenResult::kOpened && current.identity(currentId);
  int status = 0;
  if (options.all) {
    for (const std::wstring& rotated : rotatedLogFiles(path)) {
      FileIdentity id;
      if (haveCurrentId && identityOfPath(rotated, id) && id == currentId)
        continue;
      SharedReadFile file;
      std::string why;
      // An unreadable rotated file is reported and marks status 1; the remaining files are still
      // printed.
      if (file.open(rotated, why) != OpenResult::kOpened) {
        reportUnreadable(err, rotated, why);
        status = 1;
        continue;
      }
      // A closed output or a stop ends the command here, keeping the status so far.
      if (!printWholeFile(file, rotated, printer, err, stop, status))
        return status;
    }
  }

  // Checked after --all, so the rotated files are printed even when the current log is missing or
  // unreadable.
  if (opened == OpenResult::kFailed || (opened == OpenResult::kMissing && !options.follow)) {
    reportUnreadable(err, path, reason);
    return 1;
  }
  if (!options.follow) {
    // The result is not needed: a read failure is already carried in `status`.
    printWholeFile(current, path, printer, err, stop, status);
    return status;
  }
  if (opened == OpenResult::kMissing) {
    err << kCommand << ": " << utf8(path) << " does not exist yet; waiting for it\n" << std::flush;
  }
  // `current` may still be closed here; follow then waits for the name to appear.
  return follow(path, current, *watcher, printer, err, stop, status);
}

}  // namespace log_reader

// The level list is built from kThresholdLevels, so the help text always matches what --level
// accepts.
std::string logHelpText() {
  return "Usage: kestrel-client log [--follow] [--level LEVEL] [--all] [FILE]\n"
         "\n"
         "Prints the helper's log as UTF-8 text, one line per entry, with control\n"
         "characters shown as escapes (\\x1b, \\u2028). FILE is the log to read,\n"
         "by default the one the helper started by this user writes, named on\n"
         "standard error: on Windows, where the helper runs elevated,\n"
         "%ProgramData%\\Kestrel\\NorvaleDownload\\Marl_Native.log; on Linux\n"
         "NorvaleDownload/Marl_Native.log in $TMPDIR (or /tmp), except for root\n"
         "when that folder is open to other users: then, as for a helper started\n"
         "with --elevate, /var/log/kestrel/NorvaleDownload/Marl_Native.log. A log\n"
         "or folder that belongs to another user (not root, Administrators or\n"
         "SYSTEM, not you), a link or a file with a second name is refused. The\n"
         "file may be in use: it is only read, never locked.\n"
         "\n"
         "Options:\n"
         "  -f, --follow     after what is there, print each line the helper adds\n"
         "                   once it is complete, also after the helper renames a\n"
         "                   full file and starts a new one; ends on Ctrl-C\n"
         "  --level LEVEL    only lines at LEVEL or above: " +
         log_reader::thresholdNames() +
         "\n"
         "                   (lines that continue a message go with it)\n"
         "  --all            first the files the log was rotated to, oldest first:\n"
         "                   'BASE M-d-yyyy hh-mm-ss.EXT' beside it, as\n"
         "                   'Marl_Native 7-6-2013 14-05-09.log'\n"
         "  -h, --help       print this text\n"
         "\n"
         "Exit status:\n"
         "   0  done (with --follow: ended by Ctrl-C or a closed output)\n"
         "   1  a file cannot be read\n"
         "   2  bad usage\n";
}

int runLogCommand(const std::vector<std::wstring>& args, std::ostream& out, std::ostream& err) {
  log_reader::LogOptions options;
  std::string error;
  if (!log_reader::parseLogArguments(args, options, error)) {
    // Any usage error gives exit status 2, before anything is written to out.
    err << "kestrel-client log: " << error << " (see 'kestrel-client log --help')\n" << std::flush;
    return 2;
  }
  // Set up before the help text too, so its "\n" endings are written as they are on Windows as
  // well.
  log_reader::ScopedBinaryOutput binaryOutput(out);
  if (options.help) {
    out << logHelpText() << std::flush;
    return 0;
  }
  // Ctrl-C may arrive on another thread (Windows) or in a signal handler
  // at any moment until the process ends, so the signal it sets is never
  // destroyed.
  static log_reader::StopSignal* const interrupt = new log_reader::StopSignal;
  // Clears a request left by an earlier run in the same process; otherwise the new run would stop
  // at once.
  interrupt->reset();
  std::optional<log_reader::ScopedInterruptHandler> handler;
  // Only a follow catches Ctrl-C. Without --follow, Ctrl-C keeps its default effect and ends the
  // process.
  if (options.follow)
    handler.emplace(*interrupt);
  return log_reader::runLog(options, out, err, *interrupt);
}

}  // namespace kestrel_client
