// `kestrel-client log`: decoding the helper's UTF-16 log, the level filter,
// the rotated files in the order they were made, and following a log that
// is appended to and rotated while it is read. The files are written by the
// logging library (its file target, or its append and rename calls), so
// the reader is checked against what the helper really writes.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <cstdint>
#include <initializer_list>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "logging/log_file.h"
#include "logging/log_level.h"
#include "logging/log_target_default.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"
#include "tests/support/watchdog.h"
#include "client/logread/log_reader.h"
#include "client/logread/log_reader_internal.h"
#include "client/logread/log_reader_test_platform.h"
#include "util/path.h"
#include "util/process_info.h"
#include "util/secure_folder.h"
#include "util/text.h"

namespace {

using kestrel_client::logHelpText;
using kestrel_client::runLogCommand;
using kestrel_client::log_reader::LogOptions;
using kestrel_client::log_reader::StopSignal;
using testing_support::listFolder;
using testing_support::readFileBytes;
using testing_support::ScopedTempDir;
using testing_support::ScopedTempFolderOverride;
using testing_support::writeFileBytes;
using Args = std::vector<std::wstring>;

const std::string kMark = "\xFF\xFE";
const std::string kReplacement = "\xEF\xBF\xBD";
const std::wstring kLogName = L"Marl_Native.log";

// UTF-16 LE bytes of code units, surrogates alone included.
std::string units(std::initializer_list<uint32_t> values) {
  std::string bytes;
  for (uint32_t value : values) {
    bytes += static_cast<char>(value & 0xFF);
    bytes += static_cast<char>(value >> 8);
  }
  return bytes;
}

std::string le(const std::u16string& text) {
  std::string bytes;
  for (char16_t unit : text) {
    bytes += static_cast<char>(unit & 0xFF);
    bytes += static_cast<char>(unit >> 8);
  }
  return bytes;
}

// One line as the helper ends it.
std::string line(const std::u16string& text) {
  return le(text + u"\r\n");
}

struct CommandResult {
  int status;
  std::string out;
  std::string err;
};

CommandResult run(const Args& args) {
  std::ostringstream out;
  std::ostringstream err;
  const int status = runLogCommand(args, out, err);
  return {status, out.str(), err.str()};
}

// ---------------------------------------------------------------------------
// Decoding.

struct DecodeCase {
  const char* name;
  std::string bytes;
  std::string expected;
};

std::vector<DecodeCase> decodeCases() {
  return {
      {"ASCII", kMark + line(u"one") + line(u"two"), "one\ntwo\n"},
      {"non-ASCII", kMark + line(u"caf\u00e9 \u20ac \u4e2d"),
       "caf\xC3\xA9 \xE2\x82\xAC \xE4\xB8\xAD\n"},
      {"surrogate pair", kMark + line(u"a\U0001F600b"),
       "a\xF0\x9F\x98\x80"
       "b\n"},
      {"high surrogate without its low", kMark + units({'a', 0xD83D, 'b', '\r', '\n'}),
       "a" + kReplacement + "b\n"},
      {"high surrogate before the line end", kMark + units({'a', 0xD83D, '\r', '\n'}),
       "a" + kReplacement + "\n"},
      {"low surrogate alone", kMark + units({'a', 0xDE00, 0xDE00, '\r', '\n'}),
       "a" + kReplacement + kReplacement + "\n"},
      {"high surrogate last in the file", kMark + line(u"a") + units({'b', 0xD83D}),
       "a\nb" + kReplacement + "\n"},
      {"odd trailing byte", kMark + line(u"a") + "b", "a\n" + kReplacement + "\n"},
      {"half line at the end", kMark + line(u"a") + le(u"hal"), "a\nhal\n"},
      {"half line end at the end", kMark + line(u"a") + le(u"b\r"), "a\nb\n"},
      {"no byte-order mark", line(u"one") + line(u"two"), "one\ntwo\n"},
      {"only the first mark is one", kMark + line(u"\ufeffa"),
       "\xEF\xBB\xBF"
       "a\n"},
      {"LF and CR LF", kMark + le(u"a\nb\r\nc\n"), "a\nb\nc\n"},
      {"empty lines", kMark + line(u"") + line(u"") + line(u"x"), "\n\nx\n"},
      {"empty file", "", ""},
      {"mark alone", kMark, ""},
  };
}

TEST(LogReaderDecoding, PrintsEachLineOnceAsUtf8) {
  ScopedTempDir folder;
  for (const DecodeCase& c : decodeCases()) {
    SCOPED_TRACE(c.name);
    const std::wstring path = folder.file(kLogName);
    writeFileBytes(path, c.bytes);
    const CommandResult result = run({path});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, c.expected);
    EXPECT_EQ(result.err, "");
  }
}

// Reads arrive in pieces of any size: a unit, a surrogate pair or CR LF
// may be split between two of them.
TEST(LogReaderDecoding, GivesTheSameLinesWhateverThePiecesTheBytesComeIn) {
  for (const DecodeCase& c : decodeCases()) {
    SCOPED_TRACE(c.name);
    for (size_t piece : {size_t{1}, size_t{3}, c.bytes.size() + 1}) {
      SCOPED_TRACE(piece);
      kestrel_client::log_reader::Utf16LineDecoder decoder;
      std::vector<std::string> lines;
      for (size_t at = 0; at < c.bytes.size(); at += piece)
        decoder.feed(c.bytes.data() + at, std::min(piece, c.bytes.size() - at), lines);
      decoder.finish(lines);
      std::string text;
      for (const std::string& each : lines)
        text += each + "\n";
      EXPECT_EQ(text, c.expected);
    }
  }
}

// ---------------------------------------------------------------------------
// The command line and files that cannot be read.

TEST(LogReaderCommandLine, RefusesBadUsageWithOneLine) {
  struct Case {
    const char* name;
    Args args;
  } cases[] = {
      {"unknown level", {L"--level", L"VERBOSE"}},
      {"level name of no threshold", {L"--level=ALL"}},
      {"level without a value", {L"--level"}},
      {"empty level", {L"--level="}},
      {"unknown option", {L"--tail"}},
      {"two files", {L"a.log", L"b.log"}},
      {"empty file name", {L""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CommandResult result = run(c.args);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    ASSERT_FALSE(result.err.empty());
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
  }
}

TEST(LogReaderCommandLine, ReadsOptionsInAnyOrder) {
  struct Case {
    const char* name;
    Args args;
    bool follow;
    bool all;
    std::optional<kiln::LogLevel> threshold;
    std::wstring file;
  } cases[] = {
      {"nothing", {}, false, false, std::nullopt, L""},
      {"everything",
       {L"-f", L"--all", L"--level", L"warn", L"x.log"},
       true,
       true,
       kiln::kLogWarn,
       L"x.log"},
      {"file first, level joined",
       {L"x.log", L"--level=ERROR", L"--follow"},
       true,
       false,
       kiln::kLogError,
       L"x.log"},
      {"last level wins",
       {L"--level=TRACE", L"--level", L"Fatal"},
       false,
       false,
       kiln::kLogFatal,
       L""},
      {"a file that looks like an option", {L"--", L"--all"}, false, false, std::nullopt, L"--all"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogOptions options;
    std::string error;
    ASSERT_TRUE(kestrel_client::log_reader::parseLogArguments(c.args, options, error)) << error;
    EXPECT_FALSE(options.help);
    EXPECT_EQ(options.follow, c.follow);
    EXPECT_EQ(options.all, c.all);
    EXPECT_EQ(options.threshold, c.threshold);
    EXPECT_EQ(options.file, c.file);
  }
}

TEST(LogReaderCommandLine, HelpNamesEveryOption) {
  const CommandResult result = run({L"--level", L"INFO", L"--help"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, logHelpText());
  for (const char* word : {"--follow", "--level", "--all", "FILE",
                           "TRACE, DEBUG, INFO, WARN, "
                           "ERROR or FATAL"}) {
    EXPECT_NE(result.out.find(word), std::string::npos) << word;
  }
}

TEST(LogReaderCommandLine, AFileThatCannotBeReadEndsWithStatusOne) {
  ScopedTempDir folder;
  struct Case {
    const char* name;
    std::wstring path;
    Args extra;
  } cases[] = {
      {"missing", folder.file(L"missing.log"), {}},
      {"missing, every file", folder.file(L"missing.log"), {L"--all"}},
      {"a folder", folder.path(), {}},
      {"a folder, followed", folder.path(), {L"--follow"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Args args = c.extra;
    args.push_back(c.path);
    const CommandResult result = run(args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("cannot read"), std::string::npos) << result.err;
  }
}

// Another user's log (or one in another user's folder), a link and a
// second name are what that user may have written or can change: refused,
// with the reason, never printed.
TEST(LogReaderTrust, RefusesALogThatAnotherUserCouldHaveWritten) {
  const std::string content = kMark + line(u"forged");
  const struct {
    const char* name;
    std::function<bool(const ScopedTempDir& folder, const std::wstring& log)> plant;
    const char* reason;
  } cases[] = {
      {"file of another user",
       [](const ScopedTempDir&, const std::wstring& log) {
         return log_reader_test::giveToAnotherUser(log);
       },
       "the file belongs to user "},
      {"folder of another user",
       [](const ScopedTempDir& folder, const std::wstring&) {
         return log_reader_test::giveToAnotherUser(folder.path());
       },
       "its folder "},
      {"a second name",
       [](const ScopedTempDir& folder, const std::wstring& log) {
         return log_reader_test::plantHardLink(folder.file(L"other.log"), log);
       },
       "a hard link"},
      {"a link",
       [](const ScopedTempDir& folder, const std::wstring& log) {
         const std::wstring target = folder.file(L"target.log");
         writeFileBytes(target, kMark + line(u"forged"));
         std::error_code ignored;
         std::filesystem::remove(std::filesystem::path(log), ignored);
         return log_reader_test::plantFileLink(log, target);
       },
       "symbolic link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir folder;
    const std::wstring log = folder.file(kLogName);
    writeFileBytes(log, content);
    if (!c.plant(folder, log))
      continue;  // not something this platform, or this user, can stage
    const CommandResult result = run({log});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("cannot read"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(c.reason), std::string::npos) << result.err;
  }
}

// Child: reads the log args[0] as another, unprivileged user and exits 0
// when it was refused with whose it is and how to read it.
int readAsAnotherUser(const std::vector<std::wstring>& args) {
  if (args.size() != 1 || !testing_support::dropToUnprivilegedUser())
    return 10;
  const CommandResult result = run({args[0]});
  if (result.status != 1 || !result.out.empty())
    return 11;
  const bool whose = result.err.find("it belongs to user root") != std::string::npos;
  const bool how = result.err.find("sudo") != std::string::npos;
  return whose && how ? 0 : 12;
}
KESTREL_TEST_CHILD(read_as_another_user, readAsAnotherUser);

// A log the reader may not open: it says whose it is and how it can be
// read, not only "permission denied".
TEST(LogReaderTrust, SaysWhoseAnUnreadableLogIsAndHowToReadIt) {
  if (!testing_support::canDropToUnprivilegedUser())
    GTEST_SKIP() << "needs a second user to be (root on Linux)";
  ScopedTempDir folder;
  const std::wstring log = folder.file(kLogName);
  writeFileBytes(log, kMark + line(u"private"));
  std::filesystem::permissions(std::filesystem::path(log), std::filesystem::perms::owner_read |
                                                               std::filesystem::perms::owner_write);
  const testing_support::ChildResult result = testing_support::runProgram(
      util::ownProgramPath(), testing_support::childArgs("read_as_another_user", {log}), {}, 60000);
  ASSERT_TRUE(result.started);
  EXPECT_EQ(result.exitCode, 0u);
}

// Whatever a log holds, it reaches the terminal as text: escape sequences
// that would retitle the window or clear the screen, a lone CR that would
// print over a line, separators that would start one, are shown escaped.
TEST(LogReaderDecoding, ShowsControlCharactersAsEscapes) {
  ScopedTempDir folder;
  const std::wstring path = folder.file(kLogName);
  writeFileBytes(path, kMark + line(u"plain \\ text") + line(u"\x1b]0;owned\x07\x1b[2J") +
                           line(u"a\rb") + line(u"c\u2028d\u0085e\u009bf\u2029"));
  const CommandResult result = run({path});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out,
            "plain \\ text\n"
            "\\x1b]0;owned\\x07\\x1b[2J\n"
            "a\\x0db\n"
            "c\\u2028d\\x85e\\x9bf\\u2029\n");
  EXPECT_EQ(result.err, "");
}

// A child whose standard output is a file, as the client's is when its
// output is redirected: runs the command on std::cout.
int printLogToFile(const std::vector<std::wstring>& args) {
  if (args.empty() || !log_reader_test::redirectStandardOutput(args[0]))
    return 100;
  const int status = runLogCommand(Args(args.begin() + 1, args.end()), std::cout, std::cerr);
  std::cout.flush();
  return status;
}
KESTREL_TEST_CHILD(print_log_to_file, printLogToFile);

// Windows' C runtime would write each "\n" of a text-mode standard output
// as CR LF.
TEST(LogReaderDecoding, EndsLinesWithALineFeedAloneOnStandardOutput) {
  ScopedTempDir folder;
  const std::wstring log = folder.file(kLogName);
  const std::wstring output = folder.file(L"output.txt");
  writeFileBytes(log, kMark + line(u"one") + line(u"two"));
  const testing_support::ChildResult child = testing_support::runProgram(
      util::ownProgramPath(), testing_support::childArgs("print_log_to_file", {output, log}), {},
      60000);
  ASSERT_TRUE(child.started);
  ASSERT_FALSE(child.timedOut);
  EXPECT_EQ(child.exitCode, 0u);
  EXPECT_EQ(readFileBytes(output), "one\ntwo\n");
}

// ---------------------------------------------------------------------------
// Files written by the helper's file target.

util::LocalTime g_clock;

util::LocalTime testClock(int64_t) {
  return g_clock;
}

uint32_t fixedThreadId() {
  return 412;
}

util::LocalTime at(int year, int month, int day, int hour, int minute, int second) {
  util::LocalTime time;
  time.year = year;
  time.month = month;
  time.day = day;
  time.hour = hour;
  time.minute = minute;
  time.second = second;
  time.millisecond = 7;
  return time;
}

// The file target as the helper attaches it, at the TRACE threshold (its
// marker file in a temporary folder of the test's own), under the test's
// clock.
class HelperLog {
 public:
  explicit HelperLog(const std::wstring& folder) {
    writeFileBytes(temp_.file(L"Marl_Native.trace"), "");
    target_.setClock(&testClock, &fixedThreadId);
    EXPECT_TRUE(target_.setLogFolder(folder.c_str()));
    target_.readLevelMarkers();
    EXPECT_EQ(target_.level(), kiln::kLogTrace);
    EXPECT_TRUE(target_.open());
  }

  void write(kiln::LogLevel level, const wchar_t* message) {
    target_.writeEntry(level, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, message,
                       nullptr, 0);
  }

  // What rotateIfFull does once the file is full: the file is renamed
  // after the clock and a new one started under the name.
  void rotate() {
    EXPECT_TRUE(target_.close());
    EXPECT_TRUE(target_.rotateLogFile());
    EXPECT_TRUE(target_.open());
  }

 private:
  ScopedTempDir temp_;
  ScopedTempFolderOverride tempOverride_{temp_.path()};
  kiln::LogTargetDefault target_;
};

// A line as the target writes it under the test's clock.
std::string entry(const std::string& level, const std::string& message) {
  char stamp[32];
  std::snprintf(stamp, sizeof(stamp), "%02d/%02d/%02d %02d:%02d:%02d:%03d", g_clock.month,
                g_clock.day, g_clock.year % 100, g_clock.hour, g_clock.minute, g_clock.second,
                g_clock.millisecond);
  return std::string(stamp) + " | [" + level + "] |  |  |  |  |  |  | 412 | " + message + "\n";
}

TEST(LogReaderLevels, PrintsLinesAtTheLevelOrAboveWithTheRestOfTheirMessage) {
  ScopedTempDir logs;
  g_clock = at(2013, 7, 6, 14, 5, 9);
  {
    HelperLog log(logs.path());
    log.write(kiln::kLogTrace, L"t");
    log.write(kiln::kLogDebug, L"d");
    log.write(kiln::kLogInfo, L"i");
    log.write(kiln::kLogWarn, L"w\ncontinued w");
    log.write(kiln::kLogError, L"e");
    log.write(35, L"unnamed");  // written as [ALL]
    log.write(kiln::kLogFatal, L"f");
    log.write(kiln::kLogDebug, L"d2");
  }
  // The helper keeps a message on one line; a log from before it did may
  // hold a further line of a message, which shares the message's level.
  const std::wstring path = logs.file(kLogName);
  writeFileBytes(path, readFileBytes(path) + line(u"continued d2"));
  const std::string t = entry("TRACE", "t"), d = entry("DEBUG", "d"), i = entry("INFO", "i"),
                    w = entry("WARN", "w\\x0acontinued w"), e = entry("ERROR", "e"),
                    unnamed = entry("ALL", "unnamed"), f = entry("FATAL", "f"),
                    d2 = entry("DEBUG", "d2") + "continued d2\n";
  struct Case {
    Args level;
    std::string expected;
  } cases[] = {
      {{}, t + d + i + w + e + unnamed + f + d2},
      {{L"--level", L"TRACE"}, t + d + i + w + e + unnamed + f + d2},
      {{L"--level", L"DEBUG"}, d + i + w + e + unnamed + f + d2},
      {{L"--level", L"INFO"}, i + w + e + unnamed + f},
      {{L"--level", L"WARN"}, w + e + unnamed + f},
      {{L"--level", L"ERROR"}, e + unnamed + f},
      {{L"--level", L"FATAL"}, unnamed + f},
  };
  for (const Case& c : cases) {
    Args args = c.level;
    SCOPED_TRACE(args.empty() ? "no level" : testing::PrintToString(args.back()));
    args.push_back(logs.file(kLogName));
    const CommandResult result = run(args);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, c.expected);
  }
}

// The target names a rotated file "Marl_Native M-d-yyyy hh-mm-ss.log":
// month first, so the text order of the names is not the order the files
// were made in.
TEST(LogReaderAll, PrintsRotatedFilesOldestFirstThenTheCurrentOne) {
  ScopedTempDir logs;
  const util::LocalTime rotations[] = {at(2013, 9, 30, 23, 59, 58), at(2013, 10, 1, 8, 0, 0),
                                       at(2013, 10, 1, 14, 5, 9), at(2014, 1, 2, 0, 0, 1)};
  std::string expected;
  {
    HelperLog log(logs.path());
    int number = 0;
    for (const util::LocalTime& rotation : rotations) {
      g_clock = rotation;
      const std::string message = "before rotation " + std::to_string(++number);
      log.write(kiln::kLogInfo, std::wstring(message.begin(), message.end()).c_str());
      expected += entry("INFO", message);
      log.rotate();
    }
    log.write(kiln::kLogWarn, L"current");
  }
  const std::string current = entry("WARN", "current");
  ASSERT_EQ(
      listFolder(logs.path()),
      (std::vector<std::wstring>{
          L"Marl_Native 1-2-2014 00-00-01.log", L"Marl_Native 10-1-2013 08-00-00.log",
          L"Marl_Native 10-1-2013 14-05-09.log", L"Marl_Native 9-30-2013 23-59-58.log", kLogName}));
  // Names that are not rotations of this log.
  for (const wchar_t* decoy : {L"Marl_Native 1-1-2000.log", L"Other 1-1-2000 00-00-00.log",
                               L"Marl_Native 1-1-2000 00-00-00.txt",
                               L"Marl_Native 13-1-2000 00-00-00.log", L"Marl_Native.debug"}) {
    writeFileBytes(logs.file(decoy), kMark + line(u"decoy"));
  }

  struct Case {
    const char* name;
    Args args;
    std::string expected;
  } cases[] = {
      {"current only", {}, current},
      {"every file", {L"--all"}, expected + current},
      {"every file from a level", {L"--all", L"--level=WARN"}, current},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Args args = c.args;
    args.push_back(logs.file(kLogName));
    const CommandResult result = run(args);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, c.expected);
    EXPECT_EQ(result.err, "");
  }
}

// By default, the log of the helper this user starts: in its temporary
// folder, or where a root or elevated helper keeps it. The reader names it.
TEST(LogReaderAll, ReadsTheHelpersLogByDefault) {
  ScopedTempDir temp;
  ScopedTempFolderOverride tempOverride(temp.path());
  const std::wstring log = testing_support::helperLogPath(temp.path());
  std::wstring folder = log;
  ASSERT_TRUE(util::removeFileSpec(folder));
  std::string problem;
  ASSERT_TRUE(util::makeSecureFolder(folder, false, problem)) << problem;
  g_clock = at(2013, 7, 6, 14, 5, 9);
  {
    // The file target as the helper points it there.
    kiln::LogTargetDefault target;
    target.setClock(&testClock, &fixedThreadId);
    ASSERT_TRUE(target.setLogFolder(folder.c_str()));
    ASSERT_TRUE(target.open());
    target.writeEntry(kiln::kLogInfo, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                      L"Kestrel Helper: Closing IPC Channel", nullptr, 0);
  }
  const CommandResult result = run({});
  EXPECT_EQ(result.status, 0);
  // The protected log is the machine's, with other helpers' lines before
  // ours; one in the temporary folder holds ours alone.
  const std::string ours = entry("INFO", "Kestrel Helper: Closing IPC Channel");
  if (util::helperMovesTempFolder(temp.path())) {
    ASSERT_GE(result.out.size(), ours.size());
    EXPECT_EQ(result.out.substr(result.out.size() - ours.size()), ours);
  } else {
    EXPECT_EQ(result.out, ours);
  }
  EXPECT_EQ(result.err, "kestrel-client log: reading " + util::toUtf8(log) + "\n");
}

// ---------------------------------------------------------------------------
// Following.

// What a follower prints, as it arrives from its thread.
class CapturedOutput : public std::streambuf {
 public:
  // Waits until at least as much as `expected` has arrived, or a minute,
  // which only stops a hang; returns what there is.
  std::string waitFor(const std::string& expected) {
    std::unique_lock<std::mutex> lock(lock_);
    changed_.wait_for(lock, std::chrono::seconds(60),
                      [&] { return text_.size() >= expected.size(); });
    return text_;
  }

  std::string text() {
    std::lock_guard<std::mutex> lock(lock_);
    return text_;
  }

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof()))
      return traits_type::not_eof(c);
    const char one = traits_type::to_char_type(c);
    xsputn(&one, 1);
    return c;
  }

  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard<std::mutex> lock(lock_);
    text_.append(s, static_cast<size_t>(n));
    changed_.notify_all();
    return n;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::string text_;
};

// A follow of one file on a thread of its own, until stop().
class Follower {
 public:
  explicit Follower(const std::wstring& path) {
    LogOptions options;
    options.follow = true;
    options.file = path;
    thread_ = std::thread([this, options] { status_ = runLog(options, out_, err_, stop_); });
  }
  ~Follower() { stop(); }

  int stop() {
    stop_.request();
    if (thread_.joinable())
      thread_.join();
    return status_;
  }
  std::string waitFor(const std::string& expected) { return output_.waitFor(expected); }
  std::string text() { return output_.text(); }
  // Only once stopped.
  std::string errors() const { return err_.str(); }

 private:
  static int runLog(const LogOptions& options,
                    std::ostream& out,
                    std::ostream& err,
                    const StopSignal& stop) {
    return kestrel_client::log_reader::runLog(options, out, err, stop);
  }

  CapturedOutput output_;
  std::ostream out_{&output_};
  std::ostringstream err_;
  StopSignal stop_;
  int status_ = -1;
  std::thread thread_;
};

// The helper's own calls: a new file holds its mark before anyone sees it,
// and each append lands at the end in one write.
void createLog(const std::wstring& path, const std::string& bytes) {
  kiln::LogFile file;
  bool existed = false;
  ASSERT_TRUE(kiln::createLogFile(path, kMark, file, existed));
  if (!bytes.empty()) {
    ASSERT_TRUE(file.append(bytes));
  }
}

void appendLog(const std::wstring& path, const std::string& bytes) {
  kiln::LogFile file;
  ASSERT_TRUE(kiln::openLogFileForAppend(path, file));
  ASSERT_TRUE(file.append(bytes));
}

// Long enough for a follower to wake and read what was written (on
// Windows its wait is bounded at a quarter of a second), so a line it
// printed too early would be seen.
void letTheFollowerRead() {
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
}

TEST(LogReaderFollow, PrintsLinesAppendedAfterItStarted) {
  testing_support::Watchdog watchdog(std::chrono::seconds(120));
  ScopedTempDir logs;
  const std::wstring path = logs.file(kLogName);
  createLog(path, line(u"one"));
  Follower follower(path);
  EXPECT_EQ(follower.waitFor("one\n"), "one\n");
  appendLog(path, line(u"two"));
  EXPECT_EQ(follower.waitFor("one\ntwo\n"), "one\ntwo\n");
  appendLog(path, line(u"three \u20ac") + line(u"four"));
  EXPECT_EQ(follower.waitFor("one\ntwo\nthree \xE2\x82\xAC\nfour\n"),
            "one\ntwo\nthree \xE2\x82\xAC\nfour\n");
  EXPECT_EQ(follower.stop(), 0);
  EXPECT_EQ(follower.errors(), "");
}

// The helper writes a line in one append, but the reader may still find
// a part of it: another writer without the mutex, or a read that meets the
// write half-way. Such a part waits for the rest.
TEST(LogReaderFollow, PrintsALineOnlyOnceItIsComplete) {
  testing_support::Watchdog watchdog(std::chrono::seconds(120));
  const std::string whole = line(u"half \U0001F600 done");
  const size_t pairStart = le(u"half ").size();
  struct Case {
    const char* name;
    size_t cut;
  } cases[] = {
      {"after one byte", 1},
      {"inside the surrogate pair, after an odd byte", pairStart + 3},
      {"between CR and LF", whole.size() - 2},
      {"inside LF", whole.size() - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir logs;
    const std::wstring path = logs.file(kLogName);
    createLog(path, line(u"one"));
    Follower follower(path);
    EXPECT_EQ(follower.waitFor("one\n"), "one\n");
    appendLog(path, whole.substr(0, c.cut));
    letTheFollowerRead();
    EXPECT_EQ(follower.text(), "one\n");
    appendLog(path, whole.substr(c.cut) + line(u"next"));
    const std::string expected = "one\nhalf \xF0\x9F\x98\x80 done\nnext\n";
    EXPECT_EQ(follower.waitFor(expected), expected);
    EXPECT_EQ(follower.stop(), 0);
  }
}

// Rotation as the helper makes it: the full file is renamed, then a new
// one is created under the name. The last line of the old file may be
// written just before the rename, and the new file may come a moment
// after it.
TEST(LogReaderFollow, FollowsTheLogAcrossRotationsWithoutLosingOrRepeatingALine) {
  testing_support::Watchdog watchdog(std::chrono::seconds(120));
  struct Case {
    const char* name;
    std::chrono::milliseconds beforeNewFile;
  } cases[] = {
      {"new file at once", std::chrono::milliseconds(0)},
      {"new file a moment later", std::chrono::milliseconds(400)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir logs;
    const std::wstring path = logs.file(kLogName);
    auto rotate = [&](const wchar_t* rotatedName, const std::string& firstLine) {
      ASSERT_TRUE(kiln::renameNoReplace(path, logs.file(rotatedName)));
      std::this_thread::sleep_for(c.beforeNewFile);
      createLog(path, firstLine);
    };
    createLog(path, line(u"one"));
    Follower follower(path);
    EXPECT_EQ(follower.waitFor("one\n"), "one\n");

    appendLog(path, line(u"two"));
    rotate(L"Marl_Native 7-6-2013 14-05-09.log", line(u"three"));
    EXPECT_EQ(follower.waitFor("one\ntwo\nthree\n"), "one\ntwo\nthree\n");
    appendLog(path, line(u"four"));
    rotate(L"Marl_Native 7-6-2013 14-05-10.log", line(u"five"));
    appendLog(path, line(u"six"));
    const std::string expected = "one\ntwo\nthree\nfour\nfive\nsix\n";
    EXPECT_EQ(follower.waitFor(expected), expected);
    // Nothing read twice turns up late.
    letTheFollowerRead();
    EXPECT_EQ(follower.stop(), 0);
    EXPECT_EQ(follower.text(), expected);
    EXPECT_EQ(follower.errors(), "");
  }
}

TEST(LogReaderFollow, WaitsForALogThatDoesNotExistYet) {
  testing_support::Watchdog watchdog(std::chrono::seconds(120));
  struct Case {
    const char* name;
    bool folderMissing;
  } cases[] = {{"file missing", false}, {"folder missing", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir temp;
    const std::wstring folder = c.folderMissing ? temp.file(L"NorvaleDownload") : temp.path();
    std::wstring path = folder;
    ASSERT_TRUE(util::appendPath(path, kLogName));
    Follower follower(path);
    letTheFollowerRead();
    EXPECT_EQ(follower.text(), "");
    if (c.folderMissing) {
      ASSERT_EQ(util::createDirectoryTree(folder), 0);
    }
    createLog(path, line(u"one"));
    EXPECT_EQ(follower.waitFor("one\n"), "one\n");
    appendLog(path, line(u"two"));
    EXPECT_EQ(follower.waitFor("one\ntwo\n"), "one\ntwo\n");
    EXPECT_EQ(follower.stop(), 0);
    EXPECT_NE(follower.errors().find("does not exist yet"), std::string::npos) << follower.errors();
  }
}

// An output whose every write fails, as a closed pipe's does.
class ClosedOutput : public std::streambuf {
 protected:
  int_type overflow(int_type) override { return traits_type::eof(); }
  std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
};

TEST(LogReaderFollow, EndsWithStatusZeroWhenTheOutputIsClosed) {
  testing_support::Watchdog watchdog(std::chrono::seconds(120));
  ScopedTempDir logs;
  const std::wstring path = logs.file(kLogName);
  createLog(path, line(u"one") + line(u"two"));
  for (const Args& args : {Args{path}, Args{L"--follow", path}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    ClosedOutput closed;
    std::ostream out(&closed);
    std::ostringstream err;
    EXPECT_EQ(runLogCommand(args, out, err), 0);
    EXPECT_EQ(err.str(), "");
  }
}

TEST(LogReaderFollow, EndsWithStatusZeroOnCtrlC) {
  if (!log_reader_test::canInterruptThisProcess()) {
    GTEST_SKIP() << "no interrupt can be sent to this process alone here";
  }
  testing_support::Watchdog watchdog(std::chrono::seconds(120));
  ScopedTempDir logs;
  const std::wstring path = logs.file(kLogName);
  createLog(path, line(u"one"));
  CapturedOutput output;
  std::ostream out(&output);
  std::ostringstream err;
  int status = -1;
  std::thread command([&] { status = runLogCommand({L"--follow", path}, out, err); });
  // The handler is in place before the first line is printed.
  EXPECT_EQ(output.waitFor("one\n"), "one\n");
  EXPECT_TRUE(log_reader_test::interruptThisProcess());
  command.join();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(output.text(), "one\n");
  EXPECT_EQ(err.str(), "");
}

}  // namespace
