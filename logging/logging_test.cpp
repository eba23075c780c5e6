#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cwchar>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "logging/log_target_default.h"
#include "util/process_info.h"
#include "logging/logger.h"
#include "logging/logging_test_platform.h"
#include "logging/target_registry.h"
#include "tests/support/fixtures.h"
#include "tests/support/test_support.h"
#include "util/named_mutex.h"
#include "util/path.h"
#include "util/text.h"
#include "util/last_error.h"

namespace {

using testing_support::inFolder;
using testing_support::listFolder;
using testing_support::readFileBytes;
using testing_support::readLogLines;
using testing_support::ScopedTempDir;
using testing_support::ScopedTempFolderOverride;
using testing_support::writeFileBytes;

const std::wstring kLogName = L"Marl_Native.log";
// The rotated name under the fixed clock below.
const std::wstring kRotatedName = L"Marl_Native 7-6-2013 14-05-09.log";
const std::wstring kFixedStamp = L"07/06/13 14:05:09:007 | ";

util::LocalTime fixedTime(int64_t) {
  util::LocalTime time;
  time.year = 2013;
  time.month = 7;
  time.day = 6;
  time.hour = 14;
  time.minute = 5;
  time.second = 9;
  time.millisecond = 7;
  return time;
}

uint32_t fixedThreadId() {
  return 412;
}

// ASCII text as UTF-16 LE, written out independently of the target's
// encoder.
std::string asciiUtf16(const std::string& text) {
  std::string bytes;
  for (char c : text) {
    bytes += c;
    bytes += '\0';
  }
  return bytes;
}

kiln::TargetRegistry& registry() {
  return *kiln::TargetRegistry::instance();
}

bool isAttached(const std::wstring& name, const kiln::LogTargetBase* target) {
  const std::vector<kiln::LogTargetBase*>* attached = registry().targetsOf(name);
  return attached && std::find(attached->begin(), attached->end(), target) != attached->end();
}

// The UTF-16 bytes of a line the target writes under the fixed clock.
std::string fixedLine(const std::string& level, const std::string& message) {
  return asciiUtf16("07/06/13 14:05:09:007 | [" + level + "] |  |  |  |  |  |  | 412 | " +
                    message) +
         std::string("\r\0\n\0", 4);
}

// A log file two bytes short of the rotation size: FF FE and one line of
// filler. The next line takes it past the size.
const std::string& almostFullLog() {
  static const std::string bytes = [] {
    const size_t units = (kiln::LogTargetDefault::kRotationSize - 2 - 2 - 4) / 2;
    std::string text = "filler";
    text.resize(units, 'x');
    return "\xFF\xFE" + asciiUtf16(text) + std::string("\r\0\n\0", 4);
  }();
  return bytes;
}

// Compares file contents of megabytes without printing them: the sizes and
// where they first differ.
testing::AssertionResult sameBytes(const std::string& actual, const std::string& expected) {
  if (actual == expected)
    return testing::AssertionSuccess();
  const size_t common = std::min(actual.size(), expected.size());
  size_t at = 0;
  while (at < common && actual[at] == expected[at])
    ++at;
  return testing::AssertionFailure() << actual.size() << " bytes where " << expected.size()
                                     << " were expected, first difference at byte " << at;
}

// Polls for a file another process makes; false after the time limit,
// which only stops a hang.
bool waitForFile(const std::wstring& path) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!util::fileExists(path)) {
    if (std::chrono::steady_clock::now() > limit)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Every test sees its own temporary folder, so marker files left in the real
// one cannot change a threshold, and writes its log into a folder of its own.
class LoggingTest : public ::testing::Test {
 protected:
  std::unique_ptr<kiln::LogTargetDefault> makeTarget(const std::wstring& folder,
                                                     uint32_t unicode = 1) {
    auto target = std::make_unique<kiln::LogTargetDefault>();
    target->setClock(&fixedTime, &fixedThreadId);
    target->setUnicode(unicode);
    EXPECT_TRUE(target->setLogFolder(folder.c_str()));
    return target;
  }

  // Gives the target to a handle and attaches it, as start-up does; the
  // handle detaches and deletes it when it goes.
  kiln::LoggerHandle attach(std::unique_ptr<kiln::LogTargetDefault> target) {
    kiln::LoggerHandle handle = kiln::getLogger();
    kiln::LogTargetBase* raw = target.get();
    handle.resetTarget(std::move(target));
    EXPECT_TRUE(registry().addTarget(raw));
    return handle;
  }

  std::wstring logPath() const { return logs_.file(kLogName); }

  ScopedTempDir temp_;
  ScopedTempFolderOverride tempOverride_{temp_.path()};
  ScopedTempDir logs_;
};

TEST_F(LoggingTest, WritesTheExactBytesOfOneLine) {
  const std::string line =
      "07/06/13 14:05:09:007 | [INFO] |  |  |  |  |  |  | 412 | Kestrel Helper: Closing IPC "
      "Channel";
  struct Case {
    uint32_t unicode;
    std::string expected;
  } cases[] = {
      {1, "\xFF\xFE" + asciiUtf16(line) + std::string("\r\0\n\0", 4)},
      {0, "\xEF\xBB\xBF" + line + "\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unicode);
    ScopedTempDir folder;
    {
      kiln::LoggerHandle handle = attach(makeTarget(folder.path(), c.unicode));
      handle.logger().info(L"Kestrel Helper: Closing IPC Channel");
    }
    EXPECT_EQ(readFileBytes(folder.file(kLogName)), c.expected);
  }
}

TEST_F(LoggingTest, FormatsEachEntryIntoOneLine) {
  kiln::LoggerHandle handle = attach(makeTarget(logs_.path()));
  kiln::Logger& logger = handle.logger();
  kiln::LogTargetBase& target = *handle.target();
  const wchar_t* noWide = nullptr;
  const char* noNarrow = nullptr;
  struct Case {
    const char* what;
    std::function<void()> call;
    std::optional<std::wstring> line;  // after the time stamp; none: nothing written
  } cases[] = {
      {"wide warn with context and a number",
       [&] {
         logger.warn(L"ctx", L"Kestrel helper: FAILED TO CHANGE TOKEN PRIVILEGES, CODE: %lu",
                     1300UL);
       },
       L"[WARN] |  |  |  |  | ctx |  | 412 | Kestrel helper: FAILED TO CHANGE TOKEN PRIVILEGES, "
       L"CODE: 1300"},
      {"wide %s takes a whole wide string",
       [&] { logger.error(L"", L"Kestrel Helper: %s failed", L"C:\\Tools\\wide name.exe"); },
       L"[ERROR] |  |  |  |  |  |  | 412 | Kestrel Helper: C:\\Tools\\wide name.exe failed"},
      {"doubled percent without arguments",
       [&] { logger.error(L"", L"Kestrel Helper: 100%% done"); },
       L"[ERROR] |  |  |  |  |  |  | 412 | Kestrel Helper: 100% done"},
      {"log with a level that has no name",
       [&] { logger.log(35, L"ctx", L"sub", L"level %d", 35); },
       L"[ALL] |  |  |  |  | ctx | sub | 412 | level 35"},
      {"narrow UTF-8 context, format and argument",
       [&] { logger.fatal("k\xC3\xB6r", "caf\xC3\xA9 %s %d", "\xF0\x9D\x84\x9E", 7); },
       L"[FATAL] |  |  |  |  | k\u00F6r |  | 412 | caf\u00E9 \U0001D11E 7"},
      {"null narrow contexts are empty fields",
       [&] { logger.log(45, noNarrow, noNarrow, "n=%u", 5u); },
       L"[ALL] |  |  |  |  |  |  | 412 | n=5"},
      {"null wide context is an empty field", [&] { logger.warn(noWide, L"x"); },
       L"[WARN] |  |  |  |  |  |  | 412 | x"},
      {"null formats write nothing",
       [&] {
         logger.error(L"", noWide);
         logger.info(noNarrow);
         logger.log(kiln::kLogFatal, L"", L"", noWide);
       },
       std::nullopt},
      // A message is always one line: a line break, or a terminal control
      // that could hide one, never starts a line of its own choosing.
      {"field separators stay, a line break is escaped", [&] { logger.info(L"a | b\nc"); },
       L"[INFO] |  |  |  |  |  |  | 412 | a | b\\x0ac"},
      {"a whole forged line stays inside the message",
       [&] {
         logger.info(L"Kestrel Helper: started %s as process %lu",
                     L"x.exe\r\n07/06/13 14:05:09:007 | [INFO] |  |  |  |  |  |  | 412 | "
                     L"Kestrel Helper: started y.exe as process 4242",
                     7UL);
       },
       L"[INFO] |  |  |  |  |  |  | 412 | Kestrel Helper: started x.exe\\x0d\\x0a07/06/13 "
       L"14:05:09:007 | [INFO] |  |  |  |  |  |  | 412 | Kestrel Helper: started y.exe as "
       L"process 4242 as process 7"},
      {"separators, next line and terminal controls",
       [&] {
         logger.info(
             L"a\u2028b\u2029c\x85"
             L"d\x1b]0;t\x07\x1b[2J\x9b\x7f\t");
       },
       L"[INFO] |  |  |  |  |  |  | 412 | "
       L"a\\u2028b\\u2029c\\x85d\\x1b]0;t\\x07\\x1b[2J\\x9b\\x7f\\x09"},
      {"narrow UTF-8 text is escaped the same way",
       [&] {
         logger.error("c\r\n", "%s",
                      "a\nb\xE2\x80\xA8"
                      "c\xC2\x85");
       },
       L"[ERROR] |  |  |  |  | c\\x0d\\x0a |  | 412 | a\\x0ab\\u2028c\\x85"},
      {"tags and contexts too",
       [&] {
         target.writeEntry(kiln::kLogWarn, L"t\n", L"", L"", L"", L"c\r", L"s\u2028", L"m", nullptr,
                           0);
       },
       L"[WARN] | t\\x0a |  |  |  | c\\x0d | s\\u2028 | 412 | m"},
      {"tags in order, format without argument list",
       [&] {
         target.writeEntry(kiln::kLogError, L"t1", L"t2", L"t3", L"t4", L"ctx", L"sub",
                           L"100% literal", nullptr, 0);
       },
       L"[ERROR] | t1 | t2 | t3 | t4 | ctx | sub | 412 | 100% literal"},
      {"narrow entry with null tags",
       [&] {
         target.writeEntry(kiln::kLogFatal, nullptr, nullptr, nullptr, nullptr, "c", nullptr,
                           "50% off", nullptr, 0);
       },
       L"[FATAL] |  |  |  |  | c |  | 412 | 50% off"},
  };
  std::vector<std::wstring> expected;
  for (const Case& c : cases) {
    c.call();
    if (c.line)
      expected.push_back(kFixedStamp + *c.line);
  }
  EXPECT_EQ(readLogLines(logPath()), expected);
}

TEST_F(LoggingTest, CutsLongMessagesTo4094Characters) {
  kiln::LoggerHandle handle = attach(makeTarget(logs_.path()));
  const std::wstring wide(5000, L'w');
  const std::string narrow(5000, 'n');
  handle.logger().info(wide.c_str());
  handle.logger().info(narrow.c_str());
  const std::wstring prefix = kFixedStamp + L"[INFO] |  |  |  |  |  |  | 412 | ";
  EXPECT_EQ(readLogLines(logPath()), (std::vector<std::wstring>{
                                         prefix + std::wstring(4094, L'w'),
                                         prefix + std::wstring(4094, L'n'),
                                     }));
}

TEST_F(LoggingTest, RotatesAFileWithoutUtf16MarkWhenOpening) {
  const std::string line = asciiUtf16(
                               "07/06/13 14:05:09:007 | [INFO] |  |  |  |  |  |  | 412 | "
                               "entry") +
                           std::string("\r\0\n\0", 4);
  struct Case {
    const char* what;
    std::optional<std::string> existing;
    bool rotated;
  } cases[] = {
      {"missing", std::nullopt, false},
      {"empty", std::string(), true},
      {"one byte", std::string("\xFF"), true},
      {"UTF-8 text", std::string("plain text\r\n"), true},
      {"big-endian mark", std::string("\xFE\xFF\0A", 4), false},
      {"little-endian mark",
       std::string("\xFF\xFE"
                   "A\0",
                   4),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedTempDir folder;
    if (c.existing)
      writeFileBytes(folder.file(kLogName), *c.existing);
    {
      kiln::LoggerHandle handle = attach(makeTarget(folder.path()));
      handle.logger().info(L"entry");
    }
    const std::string fresh = "\xFF\xFE";
    if (c.rotated) {
      EXPECT_EQ(listFolder(folder.path()), (std::vector<std::wstring>{kRotatedName, kLogName}));
      EXPECT_EQ(readFileBytes(folder.file(kRotatedName)), *c.existing);
      EXPECT_EQ(readFileBytes(folder.file(kLogName)), fresh + line);
    } else {
      EXPECT_EQ(listFolder(folder.path()), std::vector<std::wstring>{kLogName});
      EXPECT_EQ(readFileBytes(folder.file(kLogName)), c.existing.value_or(fresh) + line);
    }
  }
}

TEST_F(LoggingTest, RotatesAtTenMebibytesWhenAttached) {
  struct Case {
    uint64_t size;
    bool rotated;
  } cases[] = {{10485760, true}, {10485759, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    ScopedTempDir folder;
    std::string content(c.size, 'x');
    content[0] = '\xFF';
    content[1] = '\xFE';
    writeFileBytes(folder.file(kLogName), content);
    std::unique_ptr<kiln::LogTargetDefault> target = makeTarget(folder.path());
    // Only attaching looks at the size.
    EXPECT_EQ(listFolder(folder.path()), std::vector<std::wstring>{kLogName});
    kiln::LoggerHandle handle = attach(std::move(target));
    if (c.rotated) {
      EXPECT_EQ(listFolder(folder.path()), (std::vector<std::wstring>{kRotatedName, kLogName}));
      EXPECT_EQ(readFileBytes(folder.file(kRotatedName)).size(), c.size);
      EXPECT_EQ(readFileBytes(folder.file(kLogName)), "\xFF\xFE");
    } else {
      EXPECT_EQ(listFolder(folder.path()), std::vector<std::wstring>{kLogName});
      EXPECT_EQ(readFileBytes(folder.file(kLogName)).size(), c.size);
    }
  }
}

TEST_F(LoggingTest, RotationNeverReplacesWhatHoldsTheRotatedName) {
  ScopedTempDir victims;
  const std::wstring victim = victims.file(L"victim.txt");
  writeFileBytes(victim, "victim");
  struct Case {
    const char* what;
    bool expectPlanted;
    std::function<bool(const std::wstring& rotated)> plant;
    std::string readThroughRotatedName;
  } cases[] = {
      {"a plain file", true,
       [](const std::wstring& rotated) {
         writeFileBytes(rotated, "taken");
         return true;
       },
       "taken"},
      {"a link to another file", logging_test::kCanPlant.fileLinks,
       [&](const std::wstring& rotated) { return logging_test::plantFileLink(rotated, victim); },
       "victim"},
      {"a dangling link", logging_test::kCanPlant.fileLinks,
       [&](const std::wstring& rotated) {
         return logging_test::plantFileLink(rotated, victims.file(L"created.txt"));
       },
       ""},
  };
  const std::string line =
      asciiUtf16("07/06/13 14:05:09:007 | [INFO] |  |  |  |  |  |  | 412 | entry\r\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedTempDir folder;
    writeFileBytes(folder.file(kLogName), "old");
    const bool planted = c.plant(folder.file(kRotatedName));
    ASSERT_EQ(planted, c.expectPlanted);
    {
      kiln::LoggerHandle handle = attach(makeTarget(folder.path()));
      handle.logger().info(L"entry");
    }
    EXPECT_EQ(listFolder(folder.path()), (std::vector<std::wstring>{kRotatedName, kLogName}));
    if (planted) {
      // The old file stays in place and takes the new lines in UTF-16.
      EXPECT_EQ(readFileBytes(folder.file(kLogName)), "old" + line);
      EXPECT_EQ(readFileBytes(folder.file(kRotatedName)), c.readThroughRotatedName);
    } else {
      EXPECT_EQ(readFileBytes(folder.file(kLogName)), "\xFF\xFE" + line);
      EXPECT_EQ(readFileBytes(folder.file(kRotatedName)), "old");
    }
    EXPECT_EQ(readFileBytes(victim), "victim");
    EXPECT_EQ(listFolder(victims.path()), std::vector<std::wstring>{L"victim.txt"});
  }
}

TEST_F(LoggingTest, RefusesLinksAndSpecialFilesPlantedInTheLogFolder) {
  ScopedTempDir victims;
  const std::wstring victim = victims.file(L"victim.txt");
  writeFileBytes(victim, "victim");
  struct Case {
    const char* what;
    bool expectPlanted;
    // Plants into folder; returns whether it did. logFolder may be
    // redirected to a sub-folder.
    std::function<bool(const std::wstring& folder, std::wstring& logFolder)> plant;
  } cases[] = {
      {"link at the log file", logging_test::kCanPlant.fileLinks,
       [&](const std::wstring& folder, std::wstring&) {
         return logging_test::plantFileLink(folder + util::kPathSeparator + kLogName, victim);
       }},
      {"dangling link at the log file", logging_test::kCanPlant.fileLinks,
       [&](const std::wstring& folder, std::wstring&) {
         return logging_test::plantFileLink(folder + util::kPathSeparator + kLogName,
                                            victims.file(L"created.txt"));
       }},
      {"hard link at the log file", logging_test::kCanPlant.hardLinks,
       [&](const std::wstring& folder, std::wstring&) {
         return logging_test::plantHardLink(folder + util::kPathSeparator + kLogName, victim);
       }},
      {"FIFO at the log file", logging_test::kCanPlant.fifos,
       [&](const std::wstring& folder, std::wstring&) {
         return logging_test::plantFifo(folder + util::kPathSeparator + kLogName);
       }},
      {"folder at the log file", true,
       [&](const std::wstring& folder, std::wstring&) {
         return util::createDirectoryTree(folder + util::kPathSeparator + kLogName) == 0;
       }},
      {"log folder is a link", logging_test::kCanPlant.folderLinks,
       [&](const std::wstring& folder, std::wstring& logFolder) {
         logFolder = folder + util::kPathSeparator + L"NorvaleDownload";
         if (logging_test::plantFolderLink(logFolder, victims.path()))
           return true;
         util::createDirectoryTree(logFolder);  // an ordinary folder instead
         return false;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedTempDir folder;
    std::wstring logFolder = folder.path();
    const bool planted = c.plant(folder.path(), logFolder);
    ASSERT_EQ(planted, c.expectPlanted);
    {
      kiln::LoggerHandle handle = kiln::getLogger();
      auto target = std::make_unique<kiln::LogTargetDefault>();
      // What is planted makes the file one that cannot be opened: no
      // target, no lines, and the run goes on.
      EXPECT_EQ(target->setLogFolder(logFolder.c_str()), !planted);
      handle.resetTarget(std::move(target));
      EXPECT_EQ(registry().addTarget(handle.target()), !planted);
      handle.logger().error(L"", L"Kestrel Helper: entry");
      if (!planted) {
        EXPECT_EQ(readLogLines(handle.target()->filePath()).size(), 1u);
      }
    }
    EXPECT_EQ(readFileBytes(victim), "victim");
    EXPECT_EQ(listFolder(victims.path()), std::vector<std::wstring>{L"victim.txt"});
  }
}

TEST_F(LoggingTest, ReadsLevelMarkersFromTheTemporaryFolder) {
  struct Case {
    std::vector<std::wstring> files;
    std::vector<std::wstring> folders;
    kiln::LogLevel constructed;  // markers named after KILN.log
    kiln::LogLevel afterSetUp;   // markers named after Marl_Native.log
  } cases[] = {
      {{}, {}, 30, 30},
      {{L"KILN.trace"}, {}, 10, 30},
      {{L"KILN.debug"}, {}, 20, 30},
      {{L"Marl_Native.trace"}, {}, 30, 10},
      {{L"Marl_Native.trace", L"Marl_Native.debug"}, {}, 30, 10},
      {{L"Marl_Native.debug", L"qor.trace"}, {}, 10, 20},
      {{L"qor.debug"}, {}, 20, 20},
      {{}, {L"qor.trace"}, 10, 10},
  };
  for (const Case& c : cases) {
    ScopedTempDir markers;
    ScopedTempFolderOverride useMarkers(markers.path());
    std::wstring names;
    for (const std::wstring& file : c.files) {
      writeFileBytes(markers.file(file), "");
      names += file + L" ";
    }
    for (const std::wstring& folder : c.folders) {
      ASSERT_EQ(util::createDirectoryTree(markers.file(folder)), 0);
      names += folder + L"/ ";
    }
    std::string trace;
    util::toUtf8(names, trace);
    SCOPED_TRACE(trace);
    kiln::LogTargetDefault target;
    EXPECT_EQ(target.level(), c.constructed);
    EXPECT_TRUE(target.setLogFolder(logs_.path().c_str()));
    target.readLevelMarkers();
    EXPECT_EQ(target.level(), c.afterSetUp);
  }
}

TEST_F(LoggingTest, WritesEntriesAtOrAboveTheThreshold) {
  struct Case {
    const wchar_t* marker;
    std::vector<std::wstring> written;
  } cases[] = {
      {nullptr, {L"INFO", L"WARN", L"ERROR", L"FATAL", L"NONE"}},
      {L"Marl_Native.debug", {L"DEBUG", L"INFO", L"WARN", L"ERROR", L"FATAL", L"NONE"}},
      {L"qor.trace", {L"TRACE", L"DEBUG", L"INFO", L"WARN", L"ERROR", L"FATAL", L"NONE"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written.size());
    ScopedTempDir markers;
    ScopedTempFolderOverride useMarkers(markers.path());
    if (c.marker)
      writeFileBytes(markers.file(c.marker), "");
    ScopedTempDir folder;
    std::unique_ptr<kiln::LogTargetDefault> target = makeTarget(folder.path());
    target->readLevelMarkers();
    {
      kiln::LoggerHandle handle = attach(std::move(target));
      kiln::Logger& logger = handle.logger();
      logger.trace(L"m");
      logger.debug("m");
      logger.info(L"m");
      logger.warn("", "m");
      logger.error(L"", L"m");
      logger.fatal("", "m");
      logger.log(kiln::kLogNone, L"", L"", L"m");
    }
    std::vector<std::wstring> levels;
    for (const std::wstring& line : readLogLines(folder.file(kLogName))) {
      size_t open = line.find(L'[');
      levels.push_back(line.substr(open + 1, line.find(L']') - open - 1));
    }
    EXPECT_EQ(levels, c.written);
  }
}

TEST_F(LoggingTest, SetLogFolderFailsWhereNoFileCanBeMade) {
  const std::wstring cases[] = {
      logs_.file(L"absent"),
      logs_.path() + util::kPathSeparator + std::wstring(300, L'a'),
  };
  for (const std::wstring& folder : cases) {
    SCOPED_TRACE(folder.size());
    kiln::LoggerHandle handle = kiln::getLogger();
    auto owned = std::make_unique<kiln::LogTargetDefault>();
    kiln::LogTargetDefault* target = owned.get();
    handle.resetTarget(std::move(owned));
    EXPECT_FALSE(target->setLogFolder(folder.c_str()));
    EXPECT_FALSE(target->fileOk());
    EXPECT_FALSE(registry().addTarget(target));
    EXPECT_FALSE(isAttached(target->loggerName(), target));
  }
  EXPECT_TRUE(listFolder(logs_.path()).empty());
}

// A target that records what reaches it, so the registry can be checked
// without files. Events outlive the target.
struct Events {
  int opens = 0;
  int closes = 0;
  bool deleted = false;
  std::vector<std::wstring> messages;
};

class RecordingTarget : public kiln::LogTargetBase {
 public:
  RecordingTarget(const std::wstring& name, Events* events, bool opens = true)
      : events_(events), opens_(opens) {
    loggerName_ = name;
  }
  ~RecordingTarget() override { events_->deleted = true; }

  bool openFile(kiln::LogFile&) override { return true; }
  bool open() override {
    ++events_->opens;
    return opens_;
  }
  bool close() override {
    ++events_->closes;
    return true;
  }
  bool writeEntry(kiln::LogLevel,
                  const wchar_t*,
                  const wchar_t*,
                  const wchar_t*,
                  const wchar_t*,
                  const char*,
                  const char*,
                  const char* format,
                  va_list* args,
                  int64_t) override {
    // Plain vprintf walks the caller's list itself, as a target may.
    char buffer[256];
    std::vsnprintf(buffer, sizeof(buffer), format, *args);
    std::wstring message;
    util::fromUtf8(buffer, message);
    events_->messages.push_back(message);
    return true;
  }
  bool writeEntry(kiln::LogLevel,
                  const wchar_t*,
                  const wchar_t*,
                  const wchar_t*,
                  const wchar_t*,
                  const wchar_t*,
                  const wchar_t*,
                  const wchar_t* format,
                  va_list* args,
                  int64_t) override {
    wchar_t buffer[256];
    std::vswprintf(buffer, sizeof(buffer) / sizeof(buffer[0]), format, *args);
    events_->messages.push_back(buffer);
    return true;
  }

 private:
  Events* events_;
  bool opens_;
};

const std::wstring kProgramLogger = L"KestrelHelper_logs";

TEST(TargetRegistryTest, AttachesATargetOnceAndClosesItOnTheLastDetach) {
  Events events;
  RecordingTarget target(kProgramLogger, &events);
  EXPECT_FALSE(registry().addTarget(nullptr));
  EXPECT_FALSE(registry().removeTarget(nullptr));

  EXPECT_TRUE(registry().addTarget(&target));
  EXPECT_TRUE(registry().addTarget(&target));
  EXPECT_EQ(std::count(registry().targetsOf(kProgramLogger)->begin(),
                       registry().targetsOf(kProgramLogger)->end(), &target),
            1);
  EXPECT_EQ(target.attachCount(), 1);
  EXPECT_EQ(events.closes, 0);

  EXPECT_TRUE(registry().removeTarget(&target));
  EXPECT_EQ(target.attachCount(), 0);
  EXPECT_EQ(events.closes, 1);
  EXPECT_FALSE(isAttached(kProgramLogger, &target));
  // The entry itself stays.
  EXPECT_NE(registry().targetsOf(kProgramLogger), nullptr);
}

TEST(TargetRegistryTest, DetachingATargetThatIsNotAttached) {
  Events events;
  RecordingTarget other(kProgramLogger, &events);
  ASSERT_TRUE(registry().addTarget(&other));
  RecordingTarget underExistingName(kProgramLogger, &events);
  EXPECT_FALSE(registry().removeTarget(&underExistingName));
  EXPECT_TRUE(isAttached(kProgramLogger, &other));
  EXPECT_EQ(other.attachCount(), 1);
  EXPECT_TRUE(registry().removeTarget(&other));
  EXPECT_EQ(events.closes, 1);

  RecordingTarget underMissingName(L"kiln-test: never attached", &events);
  EXPECT_TRUE(registry().removeTarget(&underMissingName));
  EXPECT_EQ(registry().targetsOf(L"kiln-test: never attached"), nullptr);
  EXPECT_EQ(events.closes, 1);
}

TEST(TargetRegistryTest, ATargetThatCannotOpenIsNotAttached) {
  Events events;
  RecordingTarget target(kProgramLogger, &events, /*opens=*/false);
  EXPECT_FALSE(registry().addTarget(&target));
  EXPECT_EQ(events.opens, 1);
  EXPECT_EQ(target.attachCount(), 0);
  EXPECT_FALSE(isAttached(kProgramLogger, &target));
}

TEST(TargetRegistryTest, EveryAttachedTargetGetsTheWholeEntryInOrder) {
  Events first;
  Events second;
  RecordingTarget a(kProgramLogger, &first);
  RecordingTarget b(kProgramLogger, &second);
  EXPECT_TRUE(registry().addTarget(&a));
  EXPECT_TRUE(registry().addTarget(&b));
  EXPECT_EQ(*registry().targetsOf(kProgramLogger), (std::vector<kiln::LogTargetBase*>{&a, &b}));

  kiln::LoggerHandle handle = kiln::getLogger();
  // No wide %s here: the recorder formats with the C runtime's meaning.
  handle.logger().error(L"", L"code %d, %.1f%%", 42, 2.5);
  handle.logger().warn("", "code %d in %s", 43, "narrow");
  const std::vector<std::wstring> expected = {L"code 42, 2.5%", L"code 43 in narrow"};
  EXPECT_EQ(first.messages, expected);
  EXPECT_EQ(second.messages, expected);

  EXPECT_TRUE(registry().removeTarget(&a));
  EXPECT_TRUE(registry().removeTarget(&b));
  handle.logger().error(L"", L"after");
  EXPECT_EQ(first.messages.size(), 2u);
}

TEST(LoggerHandleTest, DetachesAndDeletesItsTarget) {
  Events events;
  auto owned = std::make_unique<RecordingTarget>(kProgramLogger, &events);
  RecordingTarget* target = owned.get();
  {
    kiln::LoggerHandle handle = kiln::getLogger();
    handle.resetTarget(std::move(owned));
    ASSERT_TRUE(registry().addTarget(target));
    kiln::LoggerHandle moved = std::move(handle);
    EXPECT_EQ(handle.target(), nullptr);
    EXPECT_FALSE(events.deleted);
  }
  EXPECT_TRUE(events.deleted);
  EXPECT_EQ(events.closes, 1);
  EXPECT_FALSE(isAttached(kProgramLogger, target));
  // Handles without a target leave the registry alone.
  { kiln::LoggerHandle plain = kiln::getLogger(); }
  EXPECT_EQ(events.closes, 1);
}

TEST_F(LoggingTest, FileTargetAttachedTwiceIsClosedByOneDetach) {
  kiln::LoggerHandle handle = kiln::getLogger();
  std::unique_ptr<kiln::LogTargetDefault> owned = makeTarget(logs_.path());
  kiln::LogTargetDefault* target = owned.get();
  handle.resetTarget(std::move(owned));
  EXPECT_TRUE(registry().addTarget(target));
  EXPECT_TRUE(registry().addTarget(target));
  EXPECT_EQ(target->attachCount(), 1);
  EXPECT_TRUE(target->opened());
  EXPECT_TRUE(registry().removeTarget(target));
  EXPECT_FALSE(target->opened());
  // A closed target has no mutex and writes nothing.
  target->writeEntry(kiln::kLogFatal, L"", L"", L"", L"", L"", L"", L"dropped", nullptr, 0);
  EXPECT_EQ(readFileBytes(logPath()), "\xFF\xFE");
  // It can be opened again.
  EXPECT_TRUE(registry().addTarget(target));
  target->writeEntry(kiln::kLogFatal, L"", L"", L"", L"", L"", L"", L"kept", nullptr, 0);
  EXPECT_EQ(readLogLines(logPath()).size(), 1u);
}

// Another process in the middle of opening the log holds the mutex, and its
// mark test holds the file against writers (Windows). Opening waits for it
// instead of failing, so two helpers started together both get a log.
TEST_F(LoggingTest, OpeningWaitsForAnotherProcessOpeningTheSameFile) {
  makeTarget(logs_.path());  // the file now exists with its mark
  util::NamedMutex other;
  ASSERT_TRUE(util::openNamedMutex(kLogName, other));
  ASSERT_TRUE(other.wait());
  auto held = logging_test::holdLikeMarkTest(logPath());
  ASSERT_TRUE(held);

  kiln::LogTargetDefault target;
  target.setClock(&fixedTime, &fixedThreadId);
  bool folderSet = false;
  bool opened = false;
  std::thread opener([&] {
    folderSet = target.setLogFolder(logs_.path().c_str());
    opened = folderSet && target.open();
  });
  // Give the opener time to reach the file while it is held; it must wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  held.reset();
  other.release();
  opener.join();
  EXPECT_TRUE(folderSet);
  EXPECT_TRUE(opened);
  target.writeEntry(kiln::kLogInfo, L"", L"", L"", L"", L"", L"", L"after the wait", nullptr, 0);
  EXPECT_EQ(readLogLines(logPath()).size(), 1u);
  target.close();
}

// What the target asked of the mutex and what it got.
struct MutexWaitRecord {
  std::chrono::milliseconds timeout;
  util::NamedMutex::WaitResult result;
};

std::vector<MutexWaitRecord>& recordedMutexWaits() {
  static std::vector<MutexWaitRecord> waits;
  return waits;
}

util::NamedMutex::WaitResult recordMutexWait(util::NamedMutex& mutex,
                                             std::chrono::milliseconds timeout) {
  util::NamedMutex::WaitResult result = mutex.waitFor(timeout);
  recordedMutexWaits().push_back({timeout, result});
  return result;
}

// Holds a named mutex on a thread of its own (on Windows a mutex belongs to
// the thread that took it) until release() or destruction.
class MutexHolder {
 public:
  explicit MutexHolder(const std::wstring& name)
      : thread_([this, name] {
          util::NamedMutex mutex;
          const bool held = util::openNamedMutex(name, mutex) && mutex.wait();
          taken_.set_value(held);
          letGo_.get_future().wait();
          if (held)
            mutex.release();
        }) {
    held_ = taken_.get_future().get();
  }
  ~MutexHolder() { release(); }
  MutexHolder(const MutexHolder&) = delete;
  MutexHolder& operator=(const MutexHolder&) = delete;

  bool held() const { return held_; }
  void release() {
    if (thread_.joinable()) {
      letGo_.set_value();
      thread_.join();
    }
  }

 private:
  std::promise<bool> taken_;
  std::promise<void> letGo_;
  std::thread thread_;
  bool held_ = false;
};

// A mutex that another process never gives back costs the first line one
// bounded wait; the lines after it only try the mutex, until a try finds it
// free and the full wait applies again. No line is lost.
TEST_F(LoggingTest, AMutexThatStaysTakenCostsOneBoundedWaitNotOneALine) {
  using Result = util::NamedMutex::WaitResult;
  const std::chrono::milliseconds bound(100);
  const std::chrono::milliseconds noWait(0);
  std::unique_ptr<kiln::LogTargetDefault> owned = makeTarget(logs_.path());
  kiln::LogTargetDefault* target = owned.get();
  kiln::LoggerHandle handle = attach(std::move(owned));
  target->setMutexWait(bound, &recordMutexWait);
  recordedMutexWaits().clear();

  std::vector<std::wstring> expected;
  auto logLine = [&](const std::wstring& message) {
    handle.logger().info(message.c_str());
    expected.push_back(kFixedStamp + L"[INFO] |  |  |  |  |  |  | 412 | " + message);
  };
  size_t heldWaits = 0;
  {
    MutexHolder holder(kLogName);
    ASSERT_TRUE(holder.held());
    for (int i = 0; i < 5; ++i)
      logLine(L"while held " + std::to_wstring(i));
    heldWaits = recordedMutexWaits().size();
  }
  // Other processes of the machine may hold the mutex for a while, so a
  // try can miss it; keep logging until one finds it free, then once more.
  // The time limit only stops a hang.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int i = 0; recordedMutexWaits().back().result != Result::kAcquired &&
                  std::chrono::steady_clock::now() < limit;
       ++i) {
    logLine(L"after " + std::to_wstring(i));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  logLine(L"last");

  const std::vector<MutexWaitRecord>& waits = recordedMutexWaits();
  ASSERT_EQ(heldWaits, 5u);
  EXPECT_EQ(waits[0].timeout, bound);
  for (size_t i = 0; i < heldWaits; ++i)
    EXPECT_EQ(waits[i].result, Result::kTimedOut) << i;
  ASSERT_EQ(waits[waits.size() - 2].result, Result::kAcquired);
  for (size_t i = 1; i < waits.size(); ++i) {
    EXPECT_EQ(waits[i].timeout, waits[i - 1].result == Result::kTimedOut ? noWait : bound) << i;
  }
  EXPECT_EQ(readLogLines(logPath()), expected);
}

// Before a line goes in, a file that has reached the rotation size is
// rotated as at attach time and the line starts the new file; where the
// rotated name is taken, the lines stay in the file we have.
TEST_F(LoggingTest, RotatesAFullFileBeforeTheNextLine) {
  struct Case {
    const char* what;
    bool rotatedNameTaken;
  } cases[] = {{"rotated name free", false}, {"rotated name taken", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedTempDir folder;
    writeFileBytes(folder.file(kLogName), almostFullLog());
    if (c.rotatedNameTaken)
      writeFileBytes(folder.file(kRotatedName), "taken");
    {
      kiln::LoggerHandle handle = attach(makeTarget(folder.path()));
      handle.logger().info(L"first");  // takes the file past the size
      handle.logger().info(L"second");
      handle.logger().info(L"third");
    }
    EXPECT_EQ(listFolder(folder.path()), (std::vector<std::wstring>{kRotatedName, kLogName}));
    const std::string rest = fixedLine("INFO", "second") + fixedLine("INFO", "third");
    if (c.rotatedNameTaken) {
      EXPECT_EQ(readFileBytes(folder.file(kRotatedName)), "taken");
      EXPECT_TRUE(sameBytes(readFileBytes(folder.file(kLogName)),
                            almostFullLog() + fixedLine("INFO", "first") + rest));
    } else {
      EXPECT_TRUE(sameBytes(readFileBytes(folder.file(kRotatedName)),
                            almostFullLog() + fixedLine("INFO", "first")));
      EXPECT_TRUE(sameBytes(readFileBytes(folder.file(kLogName)), "\xFF\xFE" + rest));
    }
  }
}

// An elevated helper must not write where another user can read or
// truncate the log. Only root can hand a folder to another user; elsewhere
// the folder stays ours and is used.
TEST_F(LoggingTest, AFolderOrFileOfAnotherUserIsNotUsed) {
  struct Case {
    const char* what;
    bool wholeFolder;
  } cases[] = {{"log folder", true}, {"log file", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedTempDir parent;
    const std::wstring folder = parent.file(L"NorvaleDownload");
    ASSERT_EQ(util::createDirectoryTree(folder), 0);
    const std::wstring log = inFolder(folder, kLogName);
    if (!c.wholeFolder)
      writeFileBytes(log, "\xFF\xFE");
    const bool given = logging_test::giveToAnotherUser(c.wholeFolder ? folder : log);
    ASSERT_EQ(given, logging_test::canGiveToAnotherUser());
    const std::vector<std::wstring> before = listFolder(folder);
    {
      kiln::LoggerHandle handle = kiln::getLogger();
      auto target = std::make_unique<kiln::LogTargetDefault>();
      EXPECT_EQ(target->setLogFolder(folder.c_str()), !given);
      handle.resetTarget(std::move(target));
      EXPECT_EQ(registry().addTarget(handle.target()), !given);
      handle.logger().error(L"", L"Kestrel Helper: entry");
    }
    if (given) {
      EXPECT_EQ(listFolder(folder), before);
      if (!c.wholeFolder) {
        EXPECT_EQ(readFileBytes(log), "\xFF\xFE");
      }
    } else {
      EXPECT_EQ(readLogLines(log).size(), 1u);
    }
  }
}

// Two processes, each writing its own numbered lines into one file.
constexpr int kLinesPerProcess = 2000;
const std::wstring kPadding = L"\u00E9\U0001D11E " + std::wstring(120, L'.');

// Exit codes name the step that failed; the system error goes to stderr so
// a failure explains itself in the test's output.
enum LogLinesExit {
  kLogLinesOk = 0,
  kLogLinesUsage = 2,
  kLogLinesFolder = 3,
  kLogLinesAttach = 4,
  kLogLinesNoGo = 5,
};

// Attaches a file target for the folder to the handle, as start-up does.
int attachLog(const std::wstring& folder, kiln::LoggerHandle& handle) {
  auto owned = std::make_unique<kiln::LogTargetDefault>();
  kiln::LogTargetDefault* target = owned.get();
  handle.resetTarget(std::move(owned));
  if (!target->setLogFolder(folder.c_str())) {
    std::fprintf(stderr, "log_lines: setLogFolder failed, system error %u\n",
                 util::lastSystemError());
    return kLogLinesFolder;
  }
  if (!registry().addTarget(target)) {
    std::fprintf(stderr, "log_lines: addTarget failed, system error %u\n", util::lastSystemError());
    return kLogLinesAttach;
  }
  return kLogLinesOk;
}

void writeNumberedLines(kiln::LoggerHandle& handle, const std::wstring& label, int count) {
  for (int i = 0; i < count; ++i)
    handle.logger().info(L"%s line %d %s", label.c_str(), i, kPadding.c_str());
}

// Child: folder, label, count.
int logLines(const std::vector<std::wstring>& args) {
  if (args.size() != 3)
    return kLogLinesUsage;
  kiln::LoggerHandle handle = kiln::getLogger();
  int attached = attachLog(args[0], handle);
  if (attached != kLogLinesOk)
    return attached;
  writeNumberedLines(handle, args[1], std::stoi(args[2]));
  return kLogLinesOk;
}
KESTREL_TEST_CHILD(log_lines, logLines);

// Child: folder, label, count, sync folder. Once attached it says so in the
// sync folder and writes nothing until the test drops "go" there, so that
// every writer holds the same file open when the lines begin.
int logLinesTogether(const std::vector<std::wstring>& args) {
  if (args.size() != 4)
    return kLogLinesUsage;
  kiln::LoggerHandle handle = kiln::getLogger();
  int attached = attachLog(args[0], handle);
  if (attached != kLogLinesOk)
    return attached;
  writeFileBytes(inFolder(args[3], L"ready " + args[1]), "");
  if (!waitForFile(inFolder(args[3], L"go")))
    return kLogLinesNoGo;
  writeNumberedLines(handle, args[1], std::stoi(args[2]));
  return kLogLinesOk;
}
KESTREL_TEST_CHILD(log_lines_together, logLinesTogether);

// Decodes UTF-16 LE, refusing an odd length and unpaired surrogates.
bool decodeStrictly(const std::string& bytes, std::wstring& text) {
  if (bytes.size() % 2 != 0)
    return false;
  std::u16string units;
  for (size_t i = 0; i < bytes.size(); i += 2) {
    units += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                   (static_cast<unsigned char>(bytes[i + 1]) << 8));
  }
  for (size_t i = 0; i < units.size(); ++i) {
    char16_t unit = units[i];
    if (unit >= 0xDC00 && unit <= 0xDFFF)
      return false;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 1 == units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF)
        return false;
      ++i;
    }
  }
  text = testing_support::decodeUtf16Le(bytes);
  return true;
}

bool isTimeStamp(const std::wstring& text) {
  const std::wstring pattern = L"00/00/00 00:00:00:000";
  if (text.size() != pattern.size())
    return false;
  for (size_t i = 0; i < text.size(); ++i) {
    bool digit = text[i] >= L'0' && text[i] <= L'9';
    if (pattern[i] == L'0' ? !digit : text[i] != pattern[i])
      return false;
  }
  return true;
}

// The numbered lines of the writers, by label, as found in log files.
struct NumberedLines {
  std::map<std::wstring, std::set<int>> seen;
  size_t lines = 0;
};

// Checks that bytes (a log file after its mark and any filler) hold only
// whole numbered lines, each seen once, and adds them to found.
void collectNumberedLines(const std::string& bytes, NumberedLines& found) {
  std::wstring text;
  ASSERT_TRUE(decodeStrictly(bytes, text));
  size_t start = 0;
  for (size_t end; (end = text.find(L"\r\n", start)) != std::wstring::npos; start = end + 2) {
    const std::wstring line = text.substr(start, end - start);
    const size_t lines = ++found.lines;
    // time stamp | [INFO] | six empty fields | thread id | label line n padding
    const std::wstring fields = L" | [INFO] |  |  |  |  |  |  | ";
    size_t idEnd = line.find(L" | ", 21 + fields.size());
    ASSERT_TRUE(isTimeStamp(line.substr(0, 21))) << lines;
    ASSERT_EQ(line.compare(21, fields.size(), fields), 0) << lines;
    ASSERT_NE(idEnd, std::wstring::npos) << lines;
    const std::wstring message = line.substr(idEnd + 3);
    size_t labelEnd = message.find(L" line ");
    ASSERT_NE(labelEnd, std::wstring::npos) << lines;
    size_t numberEnd = message.find(L' ', labelEnd + 6);
    ASSERT_NE(numberEnd, std::wstring::npos) << lines;
    ASSERT_EQ(message.substr(numberEnd + 1), kPadding) << lines;
    const int number = std::stoi(message.substr(labelEnd + 6, numberEnd - labelEnd - 6));
    EXPECT_TRUE(found.seen[message.substr(0, labelEnd)].insert(number).second)
        << "twice: " << number;
  }
  EXPECT_EQ(start, text.size()) << "unterminated text at the end";
}

// Every label's numbers exactly 0..count-1, and nothing else.
void expectEveryLineOnce(const NumberedLines& found,
                         const std::vector<std::wstring>& labels,
                         int count) {
  EXPECT_EQ(found.lines, labels.size() * count);
  for (const std::wstring& label : labels) {
    // Distinct numbers, as many as written, all in range: exactly 0..N-1.
    const std::set<int>& numbers = found.seen.count(label) ? found.seen.at(label) : std::set<int>();
    EXPECT_EQ(numbers.size(), static_cast<size_t>(count)) << label;
    EXPECT_EQ(std::count_if(numbers.begin(), numbers.end(),
                            [count](int n) { return n < 0 || n >= count; }),
              0);
  }
}

TEST(LoggingProcessesTest, TwoProcessesAppendWholeLinesToOneFile) {
  ScopedTempDir folder;
  ScopedTempDir markers;
  const std::wstring count = std::to_wstring(kLinesPerProcess);
  const std::vector<std::wstring> labels = {L"first", L"second"};
  std::vector<std::unique_ptr<testing_support::ChildProcess>> children;
  for (const std::wstring& label : labels) {
    children.push_back(std::make_unique<testing_support::ChildProcess>(
        util::ownProgramPath(),
        testing_support::childArgs("log_lines", {folder.path(), label, count}),
        testing_support::tempFolderEnvironment(markers.path())));
    ASSERT_TRUE(children.back()->started());
  }
  for (auto& child : children) {
    testing_support::ChildResult result = child->wait(120000);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, static_cast<uint32_t>(kLogLinesOk))
        << "3: setLogFolder failed, 4: addTarget failed (the child printed the system error)";
  }

  const std::string bytes = readFileBytes(folder.file(kLogName));
  ASSERT_GE(bytes.size(), 2u);
  ASSERT_EQ(bytes.substr(0, 2), "\xFF\xFE");
  NumberedLines found;
  collectNumberedLines(bytes.substr(2), found);
  expectEveryLineOnce(found, labels, kLinesPerProcess);
}

// Both writers hold the almost full file open when the lines begin. The
// first to find it full rotates it; the other must notice that its file was
// renamed aside and follow the name to the new file, rather than rotate
// again (which would rename the new file) or go on writing into the old one.
TEST(LoggingProcessesTest, TwoProcessesRotatingAtOnceLoseNoLine) {
  ScopedTempDir folder;
  ScopedTempDir markers;
  ScopedTempDir sync;
  writeFileBytes(folder.file(kLogName), almostFullLog());
  const std::wstring count = std::to_wstring(kLinesPerProcess);
  const std::vector<std::wstring> labels = {L"first", L"second"};
  std::vector<std::unique_ptr<testing_support::ChildProcess>> children;
  for (const std::wstring& label : labels) {
    children.push_back(std::make_unique<testing_support::ChildProcess>(
        util::ownProgramPath(),
        testing_support::childArgs("log_lines_together",
                                   {folder.path(), label, count, sync.path()}),
        testing_support::tempFolderEnvironment(markers.path())));
    ASSERT_TRUE(children.back()->started());
  }
  for (const std::wstring& label : labels)
    ASSERT_TRUE(waitForFile(sync.file(L"ready " + label))) << "a writer did not attach";
  writeFileBytes(sync.file(L"go"), "");
  for (auto& child : children) {
    testing_support::ChildResult result = child->wait(120000);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, static_cast<uint32_t>(kLogLinesOk))
        << "3: setLogFolder failed, 4: addTarget failed, 5: no go";
  }

  // One rotation: the full file under its rotated name, and the new file.
  const std::vector<std::wstring> files = listFolder(folder.path());
  ASSERT_EQ(files.size(), 2u);
  ASSERT_EQ(files[1], kLogName);
  const std::wstring& rotated = files[0];
  EXPECT_EQ(rotated.compare(0, 12, L"Marl_Native "), 0);
  EXPECT_EQ(rotated.substr(rotated.size() - 4), L".log");

  NumberedLines found;
  const std::string old = readFileBytes(folder.file(rotated));
  ASSERT_TRUE(sameBytes(old.substr(0, almostFullLog().size()), almostFullLog()));
  collectNumberedLines(old.substr(almostFullLog().size()), found);
  // The line that took the file past the size, and at most one more of the
  // other writer, had it written without the mutex at that instant; every
  // later line found the file full or renamed aside and went to the new one.
  EXPECT_GE(found.lines, 1u);
  EXPECT_LE(found.lines, labels.size());
  const std::string fresh = readFileBytes(folder.file(kLogName));
  ASSERT_EQ(fresh.compare(0, 2, "\xFF\xFE"), 0);
  collectNumberedLines(fresh.substr(2), found);
  expectEveryLineOnce(found, labels, kLinesPerProcess);
}

// Child: sync folder, "same" or "other". Takes the log's mutex, as another
// user when asked and this process can become one, says so in the sync
// folder and keeps it far longer than any test lasts.
int holdLogMutex(const std::vector<std::wstring>& args) {
  if (args.size() != 2)
    return kLogLinesUsage;
  if (args[1] == L"other")
    testing_support::dropToUnprivilegedUser();
  util::NamedMutex mutex;
  if (!util::openNamedMutex(kLogName, mutex) || !mutex.wait()) {
    std::fprintf(stderr, "hold_log_mutex: no mutex, system error %u\n", util::lastSystemError());
    return kLogLinesAttach;
  }
  writeFileBytes(inFolder(args[0], L"held"), "");
  std::this_thread::sleep_for(std::chrono::minutes(5));
  mutex.release();
  return kLogLinesOk;
}
KESTREL_TEST_CHILD(hold_log_mutex, holdLogMutex);

// Whoever holds the log's mutex and never lets go, the helper's lines
// still arrive, after one bounded wait. Another user cannot even reach the
// helper's lock on Linux; where there is no other user to become, the
// holder is another process of ours.
TEST(LoggingProcessesTest, AMutexHeldForEverDoesNotStopLogging) {
  for (const std::wstring holderUser : {L"same", L"other"}) {
    std::string trace;
    util::toUtf8(holderUser, trace);
    SCOPED_TRACE(trace);
    ScopedTempDir sync;
    if (holderUser == L"other")
      logging_test::giveToAnotherUser(sync.path());  // so that user can say it holds
    testing_support::ChildProcess holder(
        util::ownProgramPath(),
        testing_support::childArgs("hold_log_mutex", {sync.path(), holderUser}), {});
    ASSERT_TRUE(holder.started());
    ASSERT_TRUE(waitForFile(sync.file(L"held"))) << "the holder took no mutex";

    ScopedTempDir folder;
    ScopedTempDir markers;
    testing_support::ChildResult result = testing_support::runProgram(
        util::ownProgramPath(),
        testing_support::childArgs("log_lines", {folder.path(), L"held", L"3"}),
        testing_support::tempFolderEnvironment(markers.path()), 60000);
    EXPECT_FALSE(result.timedOut) << "the writer waited for the holder";
    EXPECT_EQ(result.exitCode, static_cast<uint32_t>(kLogLinesOk));
    NumberedLines found;
    const std::string bytes = readFileBytes(folder.file(kLogName));
    ASSERT_EQ(bytes.compare(0, 2, "\xFF\xFE"), 0);
    collectNumberedLines(bytes.substr(2), found);
    expectEveryLineOnce(found, {L"held"}, 3);
  }
}

enum PlantedLockExit {
  kPlantedAndLogged = 0,
  kNothingPlantedAndLogged = 1,
  kPlantedLockUsage = 2,
  kPlantedLockNoTarget = 3,
  kPlantedLockNoLine = 4,
  kPlantedLockVictimChanged = 5,
};

// Child: a LockPlant value. Plants it where the Linux lock used to be, in
// a /tmp that only this process sees, then logs one line into a folder of
// its own and checks it.
int logBesidePlantedLock(const std::vector<std::wstring>& args) {
  if (args.size() != 1)
    return kPlantedLockUsage;
  const auto what = static_cast<logging_test::LockPlant>(std::stoi(args[0]));
  const bool planted = logging_test::plantAtOldLock(what, kLogName);
  ScopedTempDir folder;
  {
    kiln::LoggerHandle handle = kiln::getLogger();
    if (attachLog(folder.path(), handle) != kLogLinesOk)
      return kPlantedLockNoTarget;
    handle.logger().error(L"", L"Kestrel Helper: beside a planted lock");
  }
  if (readLogLines(folder.file(kLogName)).size() != 1)
    return kPlantedLockNoLine;
  if (planted && what == logging_test::LockPlant::kLink &&
      readFileBytes(logging_test::kOldLockLinkTarget) != "victim") {
    return kPlantedLockVictimChanged;
  }
  return planted ? kPlantedAndLogged : kNothingPlantedAndLogged;
}
KESTREL_TEST_CHILD(log_beside_planted_lock, logBesidePlantedLock);

// The Linux lock used to be a fixed file in a folder every user can write.
// A FIFO there made it invalid and silenced every helper; a link or another
// user's file there let that user hold it for ever. The lock lives
// elsewhere now, so none of them changes anything. Windows has no lock
// file to plant.
TEST(LoggingProcessesTest, WhatIsPlantedWhereTheLockUsedToBeChangesNothing) {
  struct Case {
    const char* what;
    logging_test::LockPlant plant;
  } cases[] = {
      {"FIFO", logging_test::LockPlant::kFifo},
      {"link", logging_test::LockPlant::kLink},
      {"another user's file, which that user locks", logging_test::LockPlant::kHeldForeignFile},
  };
  const uint32_t expected =
      logging_test::canPlantAtOldLock() ? kPlantedAndLogged : kNothingPlantedAndLogged;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::ChildResult result = testing_support::runProgram(
        util::ownProgramPath(),
        testing_support::childArgs("log_beside_planted_lock",
                                   {std::to_wstring(static_cast<int>(c.plant))}),
        {}, 60000);
    EXPECT_FALSE(result.timedOut) << "logging waited for the planted lock";
    EXPECT_EQ(result.exitCode, expected)
        << "0: planted and logged, 1: nothing planted and logged, 3: no target, 4: no line, "
           "5: the link's target changed";
  }
}

}  // namespace
