/*
 * Checks the util helpers shared by both targets, mostly as tables of cases run in a loop, with
 * SCOPED_TRACE or a streamed name telling which case failed. Paths are written in one form and
 * turned into the target's by P, so the same tables serve Linux and Windows. The ScopedResource
 * tests run once per kind of empty value through a typed suite, and their traits record every
 * close in one static list per instantiation that each case clears before it looks. The mutex
 * tests hold a named mutex on a second thread or in a child run of this same program, registered
 * as hold_mutex.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <future>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/test_support.h"
#include "util/date_time.h"
#include "util/named_mutex.h"
#include "util/path.h"
#include "util/process_info.h"
#include "util/scoped_resource.h"
#include "util/secure_folder.h"
#include "util/text.h"
#include "util/util_test_platform.h"

using testing_support::ScopedTempDir;

namespace {

// Test paths are written with "/" and a leading "/" for the root; on Windows
// that becomes "C:\".
std::wstring P(const std::wstring& s) {
  // Unchanged on Linux; on Windows "/Temp/" comes back as "C:\Temp\".
  return util_test::nativePath(s);
}

// The op works on a copy of input; result is what it must return and expected the path it must
// leave, so every failing case expects the input back unchanged.
struct PathCase {
  const char* name;
  std::function<bool(std::wstring&)> op;
  std::wstring input;
  bool result;
  std::wstring expected;  // the path after the call
};

TEST(PathTest, FixedBufferOperations) {
  // 275 characters on Linux, 277 on Windows; appendPath and removeExtension are expected to refuse
  // it and leave it as it was.
  const std::wstring longPath = P(L"/") + std::wstring(270, L'a') + L".log";
  const PathCase cases[] = {
      {"append after separator", [](auto& p) { return util::appendPath(p, L"x.log"); },
       P(L"/Temp/"), true, P(L"/Temp/x.log")},
      {"append adds one separator", [](auto& p) { return util::appendPath(p, L"x.log"); },
       P(L"/Temp"), true, P(L"/Temp/x.log")},
      {"append to a path too long", [](auto& p) { return util::appendPath(p, L"x"); }, longPath,
       false, longPath},
      {"rename extension", [](auto& p) { return util::renameExtension(p, L".trace"); },
       P(L"/Temp/app.log"), true, P(L"/Temp/app.trace")},
      {"rename adds a missing extension",
       [](auto& p) { return util::renameExtension(p, L".trace"); }, P(L"/Temp/app"), true,
       P(L"/Temp/app.trace")},
      {"remove file spec", [](auto& p) { return util::removeFileSpec(p); }, P(L"/Temp/qor.trace"),
       true, P(L"/Temp")},
      {"remove extension", [](auto& p) { return util::removeExtension(p); }, P(L"/Temp/a.log"),
       true, P(L"/Temp/a")},
      {"remove missing extension", [](auto& p) { return util::removeExtension(p); },
       P(L"/Temp/app"), true, P(L"/Temp/app")},
      {"remove extension of a path too long", [](auto& p) { return util::removeExtension(p); },
       longPath, false, longPath},
      {"add extension after a date-time text",
       [](auto& p) { return util::addExtension(p, L".log"); }, P(L"/Temp/run 7-6-2013 14-05-09"),
       true, P(L"/Temp/run 7-6-2013 14-05-09.log")},
      {"add extension when one is there", [](auto& p) { return util::addExtension(p, L".x"); },
       P(L"/Temp/a.log"), false, P(L"/Temp/a.log")},
      {"strip file name", [](auto& p) { return util::stripFileName(p); },
       P(L"/Program Files/tool.exe"), true, P(L"/Program Files")},
      {"strip file name of nothing", [](auto& p) { return util::stripFileName(p); }, L"", false,
       L""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy per case, so one case's change never reaches the next.
    std::wstring path = c.input;
    EXPECT_EQ(c.op(path), c.result);
    EXPECT_EQ(path, c.expected);
  }
}

TEST(PathTest, FileNameOf) {
  // Only the name after the last separator is expected; the folders before it are dropped.
  EXPECT_EQ(util::fileNameOf(P(L"/Temp/NorvaleDownload/Marl_Native.log")), L"Marl_Native.log");
}

TEST(PathTest, TempFolderFollowsEnvironment) {
  ScopedTempDir dir;
  testing_support::ScopedTempFolderOverride tempOverride(dir.path());
  std::wstring path, folder;
  // With the override in place, getTempPath must give the overriding folder with exactly one
  // separator added, and getTempFolder the same text.
  ASSERT_TRUE(util::getTempPath(path));
  ASSERT_TRUE(util::getTempFolder(folder));
  EXPECT_EQ(path, dir.path() + util::kPathSeparator);
  EXPECT_EQ(folder, path);
}

// The helper's chosen folder stands in for the environment's until it is
// cleared.
TEST(PathTest, ProcessTempFolderReplacesTheEnvironments) {
  ScopedTempDir environment;
  ScopedTempDir chosen;
  testing_support::ScopedTempFolderOverride tempOverride(environment.path());
  // The chosen folder is given with its trailing separator, the form getTempPath returns.
  util::setProcessTempFolder(chosen.path() + util::kPathSeparator);
  std::wstring path, folder;
  EXPECT_TRUE(util::getTempPath(path));
  EXPECT_TRUE(util::getTempFolder(folder));
  // The empty text clears the chosen folder, so the last read falls back to the environment's
  // folder.
  util::setProcessTempFolder(L"");
  EXPECT_EQ(path, chosen.path() + util::kPathSeparator);
  EXPECT_EQ(folder, path);
  ASSERT_TRUE(util::getTempPath(path));
  EXPECT_EQ(path, environment.path() + util::kPathSeparator);
}

// The rule that every folder the helper keeps files in must pass.
TEST(SecureFolderTest, OnlyAFolderOfOurOwnIsUsedOrRepaired) {
  // Only a folder owned by the helper is used or repaired, and othersMayWrite picks between the
  // two; anything that is not a folder, or not owned, is refused whatever else holds.
  const struct {
    bool isFolder;
    bool ownedByHelper;
    bool othersMayWrite;
    util::FolderVerdict verdict;
  } cases[] = {
      {true, true, false, util::FolderVerdict::kUse},
      {true, true, true, util::FolderVerdict::kRepair},
      {true, false, false, util::FolderVerdict::kRefuse},
      {true, false, true, util::FolderVerdict::kRefuse},
      {false, true, false, util::FolderVerdict::kRefuse},
      {false, true, true, util::FolderVerdict::kRefuse},
  };
  for (const auto& c : cases) {
    util::FolderFacts facts;
    facts.isFolder = c.isFolder;
    facts.ownedByHelper = c.ownedByHelper;
    facts.othersMayWrite = c.othersMayWrite;
    // The three streamed flags print as digits, so a failing case shows as, for example, "110".
    EXPECT_EQ(util::judgeFolder(facts), c.verdict)
        << c.isFolder << c.ownedByHelper << c.othersMayWrite;
  }
}

TEST(PathTest, CreateDirectoryTreeAndExistence) {
  ScopedTempDir dir;
  const std::wstring nested = dir.file(L"a") + util::kPathSeparator + L"b";
  EXPECT_FALSE(util::fileExists(nested));
  // 0 means created, intermediate "a" included; a second call on the same tree reports
  // kErrorAlreadyExists instead of 0.
  EXPECT_EQ(util::createDirectoryTree(nested), 0);
  EXPECT_TRUE(util::fileExists(nested));
  EXPECT_TRUE(util::isDirectory(nested));
  EXPECT_EQ(util::createDirectoryTree(nested), util::kErrorAlreadyExists);

  const std::wstring file = dir.file(L"plain");
  testing_support::writeFileBytes(file, "x");
  EXPECT_TRUE(util::fileExists(file));
  // A plain file exists but is no folder, so isDirectory tells them apart where fileExists does
  // not.
  EXPECT_FALSE(util::isDirectory(file));
  // Windows reports a file in the way as 80 or 183 (Wine says 183); callers
  // accept both.
  const int inTheWay = util::createDirectoryTree(file);
  EXPECT_TRUE(inTheWay == util::kErrorFileExists || inTheWay == util::kErrorAlreadyExists)
      << inTheWay;
}

TEST(DateTimeTest, FileNameText) {
  struct {
    // Fields in the order year, month, day, hour, minute, second, millisecond, as the texts show:
    // month and day carry no leading zero, the time is two digits each with "-" between, and
    // milliseconds are left out.
    util::LocalTime time;
    const wchar_t* expected;
  } cases[] = {
      {{2027, 2, 1, 9, 5, 3, 0}, L"2-1-2027 09-05-03"},
      {{2026, 12, 31, 0, 0, 0, 0}, L"12-31-2026 00-00-00"},
      {{2013, 7, 6, 14, 5, 9, 7}, L"7-6-2013 14-05-09"},
  };
  for (const auto& c : cases) {
    std::wstring out;
    ASSERT_TRUE(util::formatDateTimeString(c.time, out));
    EXPECT_EQ(out, c.expected);
  }
}

TEST(DateTimeTest, LogTimeStampHasThreeDigitMilliseconds) {
  // Two-digit month, day and year, so 2000 gives "00", and milliseconds padded to three: 7 becomes
  // "007".
  EXPECT_EQ(util::formatLogTimeStamp({2013, 7, 6, 14, 5, 9, 7}), L"07/06/13 14:05:09:007");
  EXPECT_EQ(util::formatLogTimeStamp({2000, 12, 31, 23, 59, 58, 0}), L"12/31/00 23:59:58:000");
}

TEST(DateTimeTest, CurrentTextMatchesTheClock) {
  std::wstring text;
  ASSERT_TRUE(util::getDateTimeString(text));
  util::LocalTime now = util::localTimeNow();
  // Month and year lead the text; a change of month between the two reads is
  // not worth guarding against.
  EXPECT_EQ(text.find(std::to_wstring(now.month) + L"-"), 0u) << text;
  EXPECT_NE(text.find(L"-" + std::to_wstring(now.year) + L" "), std::wstring::npos) << text;
  // No ":" or "/" may appear, so the text can stand in a file name.
  EXPECT_EQ(text.find_first_of(L":/"), std::wstring::npos);
}

TEST(DateTimeTest, UtcFieldsOfFileTime) {
  // Ticks are 100 ns units counted from 1601, so a second is kSecond ticks.
  constexpr uint64_t kSecond = util::kFileTimeTicksPerSecond;
  const struct {
    const char* name;
    uint64_t fileTime;
    bool converts;
    util::UtcFields fields;
  } cases[] = {
      {"the FILETIME epoch", 0, true, {1601, 1, 1, 0, 0, 0}},
      {"the Unix epoch",
       static_cast<uint64_t>(util::kFileTimeEpochOffsetSeconds) * kSecond,
       true,
       {1970, 1, 1, 0, 0, 0}},
      // 100 ns units counted independently of the constant above.
      {"the Unix epoch, as a literal", 116444736000000000ULL, true, {1970, 1, 1, 0, 0, 0}},
      {"a leap day, fraction dropped",
       125963010450000000ULL + kSecond - 1,
       true,
       {2000, 2, 29, 12, 30, 45}},
      {"the last second of a year", 134116991990000000ULL, true, {2025, 12, 31, 23, 59, 59}},
      {"the largest value either target takes",
       static_cast<uint64_t>(INT64_MAX),
       true,
       {30828, 9, 14, 2, 48, 5}},
      {"one past it", static_cast<uint64_t>(INT64_MAX) + 1, false, {}},
      {"the largest value", UINT64_MAX, false, {}},
  };
  for (const auto& c : cases) {
    util::UtcFields fields;
    // ASSERT ends the test at a mismatch, before the fields of a conversion that was refused are
    // compared.
    ASSERT_EQ(util::utcFieldsOf(c.fileTime, fields), c.converts) << c.name;
    if (!c.converts)
      continue;
    EXPECT_EQ(fields.year, c.fields.year) << c.name;
    EXPECT_EQ(fields.month, c.fields.month) << c.name;
    EXPECT_EQ(fields.day, c.fields.day) << c.name;
    EXPECT_EQ(fields.hour, c.fields.hour) << c.name;
    EXPECT_EQ(fields.minute, c.fields.minute) << c.name;
    EXPECT_EQ(fields.second, c.fields.second) << c.name;
  }
}

TEST(ProcessInfoTest, NamesThisProcessAndItsProgram) {
  // The id must not be 0, and the program path must name this test binary and exist on disk.
  EXPECT_NE(util::currentProcessId(), 0u);
  const std::wstring path = util::ownProgramPath();
  EXPECT_EQ(util::fileNameOf(path), testing_support::programName(L"util_test")) << path;
  EXPECT_TRUE(util::fileExists(path)) << path;
}

TEST(TextTest, Utf8RoundTrip) {
  // Covers the empty text and one-, two-, three- and four-byte UTF-8 sequences; U+1D11E is a
  // surrogate pair where wchar_t is UTF-16.
  const std::wstring texts[] = {L"", L"abc", L"gr\u00fc\u00df \u20ac", L"clef \U0001D11E"};
  for (const auto& text : texts) {
    std::string narrow;
    std::wstring back;
    ASSERT_TRUE(util::toUtf8(text, narrow));
    ASSERT_TRUE(util::fromUtf8(narrow, back));
    EXPECT_EQ(back, text);
  }
  std::string narrow;
  util::toUtf8(L"\u20ac", narrow);
  // U+20AC takes three bytes: 1110 0010, 10 000010, 10 101100.
  EXPECT_EQ(narrow, "\xE2\x82\xAC");
}

TEST(TextTest, ConversionReadsUpToFirstNulAndReplacesInvalidInput) {
  std::wstring wide = L"keep";
  // wide starts as "keep" and ends as "ab", so out is replaced, not appended to, and the
  // conversion stops at the embedded NUL.
  ASSERT_TRUE(util::fromUtf8(std::string("ab\0cd", 5), wide));
  EXPECT_EQ(wide, L"ab");
  ASSERT_TRUE(
      util::fromUtf8("a\xFF"
                     "b",
                     wide));
  // The literal is split so that "b" is not read as a further hex digit of "\xFF"; 0xFF never
  // occurs in UTF-8 and becomes one U+FFFD.
  EXPECT_EQ(wide, L"a\uFFFDb");
  std::string narrow;
  ASSERT_TRUE(util::toUtf8(std::wstring(L"xy\0z", 4), narrow));
  EXPECT_EQ(narrow, "xy");
}

// What could end a log line early or steer the terminal that shows it is
// written as a visible escape; everything else, backslashes included,
// stays as it is. Both forms give the same text.
TEST(TextTest, EscapesWhatCouldEndALineOrSteerATerminal) {
  // Each case is checked in wide form and again as UTF-8, and both must escape alike; the
  // neighbours case keeps the characters just outside each escaped range.
  const struct {
    const char* name;
    std::wstring text;
    std::wstring escaped;
  } cases[] = {
      {"plain text and backslashes", L"C:\\Program Files\\a b.exe", L"C:\\Program Files\\a b.exe"},
      {"CR LF", L"one\r\ntwo", L"one\\x0d\\x0atwo"},
      {"tab, bell, escape", L"\t\a\x1b]0;title\x1b[2J", L"\\x09\\x07\\x1b]0;title\\x1b[2J"},
      {"first and last C0", L"\x01\x1f", L"\\x01\\x1f"},
      {"DEL", L"a\x7f", L"a\\x7f"},
      {"C1 range, next line included", L"\x80\x85\x9b\x9f", L"\\x80\\x85\\x9b\\x9f"},
      {"line and paragraph separators", L"a\u2028b\u2029", L"a\\u2028b\\u2029"},
      {"neighbours stay", L"\x20\x7e\xa0\u2027\u202a", L"\x20\x7e\xa0\u2027\u202a"},
      {"beyond the BMP", L"clef \U0001D11E", L"clef \U0001D11E"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(util::escapeControlCharacters(c.text), c.escaped);
    // toUtf8 stops at a NUL, so texts holding one are checked separately below.
    EXPECT_EQ(util::escapeControlCharacters(util::toUtf8(c.text)), util::toUtf8(c.escaped));
  }
  // Unlike the conversions, escaping reads the whole string, an embedded NUL included, and writes
  // it as "\x00".
  EXPECT_EQ(util::escapeControlCharacters(std::wstring(L"a\0b", 3)), L"a\\x00b");
  EXPECT_EQ(util::escapeControlCharacters(std::string("a\0b", 3)), "a\\x00b");
  // Bytes that are not UTF-8 are kept; a cut sequence is no separator.
  EXPECT_EQ(util::escapeControlCharacters(std::string("\xff\xc2\xe2\x80")), "\xff\xc2\xe2\x80");
}

TEST(TextTest, Utf16Length) {
  EXPECT_EQ(util::utf16Length(L"abc"), 3u);
  // One wchar_t on Linux, but two UTF-16 units, as on Windows.
  EXPECT_EQ(util::utf16Length(L"\U0001D11E"), 2u);
}

// Collects the variadic arguments into a va_list, the form formatWide takes, and ends it once the
// text is built.
std::wstring wide(size_t max, const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  std::wstring out = util::formatWide(format, args, max);
  va_end(args);
  return out;
}

// The narrow counterpart of wide, around formatNarrow.
std::string narrow(size_t max, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = util::formatNarrow(format, args, max);
  va_end(args);
  return out;
}

TEST(TextTest, WideFormatHasTheWindowsMeaning) {
  // Plain %s takes a wide argument here, and widths pad as usual: "%5s" gives three spaces before
  // "ab", "%-4s" three after "c".
  EXPECT_EQ(wide(100, L"[%s]", L"wide text"), L"[wide text]");
  EXPECT_EQ(wide(100, L"[%5s|%-4s]", L"ab", L"c"), L"[   ab|c   ]");
  // %hs and %S take narrow text and write it widened.
  EXPECT_EQ(wide(100, L"%hs and %S", "narrow", "also"), L"narrow and also");
  EXPECT_EQ(wide(100, L"%c%hc", L'w', 'n'), L"wn");
  // Length modifiers, integers and %x keep their usual meaning; 4000000000 needs the unsigned long
  // that %lu reads.
  EXPECT_EQ(wide(100, L"%ls %d %lu 0x%x", L"x", -3, 4000000000ul, 255u), L"x -3 4000000000 0xff");
  EXPECT_EQ(wide(100, L"100%% sure"), L"100% sure");
  EXPECT_EQ(wide(100, L"%.3d", 7), L"007");
}

TEST(TextTest, FormattingIsCut) {
  const std::wstring longText(5000, L'x');
  // 5000 characters in, cut to the 4094 allowed.
  EXPECT_EQ(wide(4094, L"%s", longText.c_str()), std::wstring(4094, L'x'));
  const std::string longNarrow(5000, 'y');
  EXPECT_EQ(narrow(4094, "%s", longNarrow.c_str()), std::string(4094, 'y'));
  // A short result with %% is left whole by the limit.
  EXPECT_EQ(narrow(4094, "%d%%", 5), "5%");
}

// Owners over a made-up resource: plain numbers, of which kEmpty means
// none. Closing records the number and spoils errno and the system's last
// error, as a failing close of a real resource may.
constexpr uint32_t kCloseSpoilsError = 6;  // ERROR_INVALID_HANDLE on Windows
// Closing sets both to values that differ from the caller's, so any close that leaks them shows.
constexpr int kCloseSpoilsErrno = EBADF;

// Each instantiation has its own closed() list, since the function-local static belongs to the
// instantiated member.
template <int kEmpty>
struct RecordingTraits {
  using Value = int;
  static Value empty() { return kEmpty; }
  static void close(Value value) {
    // Recorded before the errors are spoiled, so the list shows every close, failing or not.
    closed().push_back(value);
    util::setLastSystemError(kCloseSpoilsError);
    errno = kCloseSpoilsErrno;
  }
  static std::vector<int>& closed() {
    static std::vector<int> values;
    return values;
  }
};

// The two kinds of empty value the system uses: -1 (descriptors,
// INVALID_HANDLE_VALUE) and 0 (null handles and pointers). Each is an
// ordinary value for an owner whose empty value is the other one.
template <typename Traits>
class ScopedResourceTest : public ::testing::Test {};
using EmptyValues = ::testing::Types<RecordingTraits<-1>, RecordingTraits<0>>;
// Every TYPED_TEST below runs once with -1 as the empty value and once with 0.
TYPED_TEST_SUITE(ScopedResourceTest, EmptyValues);

TYPED_TEST(ScopedResourceTest, ClosesEachValueOnceWhateverHappensToIt) {
  using Owner = util::ScopedResource<TypeParam>;
  const int empty = TypeParam::empty();
  // For empty 0 this is -1 and for -1 it is 0: a value that looks empty to the other kind but must
  // count as held here.
  const int other = empty == 0 ? -1 : 0;  // the other kind's empty value
  enum class Op {
    kNothing,
    kRelease,
    kReleaseEmpty,
    kReset,
    kResetToNothing,
    kResetEmpty,
    kHoldOther,
    kMoveIntoEmpty,
    kMoveOverHeld,
    kMoveConstruct,
    kReceive,
  };
  // Runs on `a` holding 7 and an empty `b`; returns what release() gave,
  // or `empty` when nothing was released.
  auto run = [&](Op op, Owner& a, Owner& b) {
    // Every case but the two releases falls through to return empty, matching the empty expected
    // for them.
    switch (op) {
      case Op::kNothing:
        break;
      case Op::kRelease:
        return a.release();
      case Op::kReleaseEmpty:
        return b.release();
      case Op::kReset:
        a.reset(9);
        break;
      case Op::kResetToNothing:
        a.reset();
        break;
      case Op::kResetEmpty:
        b.reset(9);
        break;
      case Op::kHoldOther:
        b.reset(other);
        break;
      case Op::kMoveIntoEmpty:
        b = std::move(a);
        break;
      case Op::kMoveOverHeld:
        // b holds 8 first, so the move assignment must close a's 7 before taking 8.
        b.reset(8);
        a = std::move(b);
        break;
      case Op::kMoveConstruct: {
        // The new owner lives only in this block, so its 7 is closed before run returns and a is
        // left empty.
        Owner moved(std::move(a));
        EXPECT_EQ(moved.get(), 7);
        break;
      }
      case Op::kReceive: {
        // receive closes the held 7 first and hands out its slot set to the empty value, ready to
        // be written by a call.
        int* slot = a.receive();
        EXPECT_EQ(*slot, empty);
        *slot = 9;  // what a call writes through the pointer
        break;
      }
    }
    return empty;
  };
  // Trace of "reset of an empty owner": b.reset(9) closes nothing, a keeps 7, and at the end b's 9
  // is closed before a's 7, giving {9, 7}.
  const struct {
    const char* name;
    Op op;
    int heldA;
    int heldB;
    std::vector<int> closedByOp;
    std::vector<int> closedAtEnd;  // by the two destructors, b first
    int released;
  } cases[] = {
      {"destruction closes", Op::kNothing, 7, empty, {}, {7}, empty},
      {"release gives up without closing", Op::kRelease, empty, empty, {}, {}, 7},
      {"release of an empty owner", Op::kReleaseEmpty, 7, empty, {}, {7}, empty},
      {"reset closes the old value", Op::kReset, 9, empty, {7}, {9}, empty},
      {"reset to nothing", Op::kResetToNothing, empty, empty, {7}, {}, empty},
      {"reset of an empty owner closes nothing", Op::kResetEmpty, 7, 9, {}, {9, 7}, empty},
      {"the other kind's empty value is held", Op::kHoldOther, 7, other, {}, {other, 7}, empty},
      {"move into an empty owner", Op::kMoveIntoEmpty, empty, 7, {}, {7}, empty},
      {"move closes the target's value", Op::kMoveOverHeld, 8, empty, {7}, {8}, empty},
      {"move construction hands the value over", Op::kMoveConstruct, empty, empty, {7}, {}, empty},
      {"receive closes and holds what the call writes", Op::kReceive, 9, empty, {7}, {9}, empty},
  };
  std::vector<int>& closed = TypeParam::closed();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The list is shared by every case of this instantiation, so it starts each one empty.
    closed.clear();
    {
      Owner a(7);
      Owner b;
      EXPECT_EQ(run(c.op, a, b), c.released);
      EXPECT_EQ(a.get(), c.heldA);
      EXPECT_EQ(a.valid(), c.heldA != empty);
      EXPECT_EQ(b.get(), c.heldB);
      EXPECT_EQ(b.valid(), c.heldB != empty);
      EXPECT_EQ(closed, c.closedByOp);
      // Cleared after the checks so that closedAtEnd counts only what the destructors close when
      // the block ends.
      closed.clear();
    }
    // Both owners have been destroyed by now, b first as the later-declared one.
    EXPECT_EQ(closed, c.closedAtEnd);
  }
}

// The caller's errno and last error (the same thing on Linux) survive every
// way an owner closes.
TYPED_TEST(ScopedResourceTest, ClosingKeepsTheCallersError) {
  using Owner = util::ScopedResource<TypeParam>;
  const struct {
    const char* name;
    std::function<void(Owner&)> close;
  } cases[] = {
      {"reset", [](Owner& owner) { owner.reset(); }},
      {"reset to another value", [](Owner& owner) { owner.reset(9); }},
      {"receive", [](Owner& owner) { owner.receive(); }},
      {"move assignment", [](Owner& owner) { owner = Owner(); }},
      {"destruction", [](Owner& owner) { Owner gone(owner.release()); }},
  };
  constexpr uint32_t kCallersError = 2;  // ENOENT, ERROR_FILE_NOT_FOUND
  std::vector<int>& closed = TypeParam::closed();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Owner owner(7);
    closed.clear();
    util::setLastSystemError(kCallersError);
    errno = ENOENT;
    c.close(owner);
    // Exactly one close of 7 happened, and the traits spoiled both errors inside it, so equal
    // values below mean the owner put them back.
    EXPECT_EQ(closed, std::vector<int>{7});
    EXPECT_EQ(util::lastSystemError(), kCallersError);
    EXPECT_EQ(errno, ENOENT);
  }
  // Without the owner, the same close does change them.
  util::setLastSystemError(kCallersError);
  errno = ENOENT;
  TypeParam::close(7);
  // Proves the spoiling is real, so the checks in the loop could fail.
  EXPECT_NE(util::lastSystemError(), kCallersError);
  EXPECT_NE(errno, ENOENT);
}

TEST(NamedMutexTest, FilledSlotIsKept) {
  util::NamedMutex slot;
  ASSERT_TRUE(util::openNamedMutex(L"kestrel-test-slot", slot));
  // The first call fills the empty slot.
  ASSERT_TRUE(slot.valid());
  // A second call must not replace the handle, even under another name.
  EXPECT_TRUE(util::openNamedMutex(L"kestrel-test-other", slot));
  EXPECT_TRUE(slot.wait());
  slot.release();
  // After close the slot is empty, and wait reports failure instead of blocking.
  slot.close();
  EXPECT_FALSE(slot.valid());
  EXPECT_FALSE(slot.wait());
}

// A bounded wait gives up while another handle holds the mutex (held on a
// thread of its own: a Windows mutex belongs to the thread that took it),
// and a try succeeds once it is free.
TEST(NamedMutexTest, BoundedWaitGivesUpWhileAnotherHolds) {
  using Result = util::NamedMutex::WaitResult;
  const std::wstring name = L"kestrel-test-bounded-" + std::to_wstring(util::currentThreadId());
  util::NamedMutex waiter;
  ASSERT_TRUE(util::openNamedMutex(name, waiter));
  std::promise<bool> taken;
  std::promise<void> letGo;
  // The thread owns letGo's future and waits on it while holding the mutex, so the main thread
  // decides when the holder lets go.
  std::thread holder([&name, &taken, letGo = letGo.get_future()] {
    util::NamedMutex mutex;
    const bool held = util::openNamedMutex(name, mutex) && mutex.wait();
    // Reported before the holder waits, so the main thread knows the mutex is taken before it
    // tries the bounded waits.
    taken.set_value(held);
    letGo.wait();
    // Only a mutex that was taken is released.
    if (held)
      mutex.release();
  });
  // Blocks until the holder has tried to take the mutex.
  const bool held = taken.get_future().get();
  EXPECT_TRUE(held);
  if (held) {
    // Both a 50 ms wait and a zero-length try give up while the other thread holds it.
    EXPECT_EQ(waiter.waitFor(std::chrono::milliseconds(50)), Result::kTimedOut);
    EXPECT_EQ(waiter.waitFor(std::chrono::milliseconds(0)), Result::kTimedOut);
  }
  letGo.set_value();
  // The holder has released and ended once join returns, so the zero-length try that follows finds
  // the mutex free.
  holder.join();
  EXPECT_EQ(waiter.waitFor(std::chrono::milliseconds(0)), Result::kAcquired);
  waiter.release();

  util::NamedMutex empty;
  // An owner that opened nothing reports kFailed, not kTimedOut.
  EXPECT_EQ(empty.waitFor(std::chrono::milliseconds(0)), Result::kFailed);
}

// Child: takes the mutex, then drops a marker file, holds on a little and
// lets go.
int holdMutexChild(const std::vector<std::wstring>& args) {
  util::NamedMutex mutex;
  // Exit code 2 marks wrong arguments or a mutex that could not be taken, apart from the 0 the
  // parent expects.
  if (args.size() != 2 || !util::openNamedMutex(args[0], mutex) || !mutex.wait())
    return 2;
  // Written only once wait has returned, so the marker's presence means the child held the mutex.
  testing_support::writeFileBytes(args[1], "taken");
  mutex.release();
  return 0;
}
// The name is the one the test below passes to childArgs to pick this function in the child.
KESTREL_TEST_CHILD(hold_mutex, holdMutexChild);

TEST(NamedMutexTest, SecondProcessWaitsForTheHolder) {
  ScopedTempDir dir;
  const std::wstring name = L"kestrel-test-mutex-" + std::to_wstring(util::currentThreadId());
  const std::wstring marker = dir.file(L"marker");
  util::NamedMutex mutex;
  ASSERT_TRUE(util::openNamedMutex(name, mutex));
  ASSERT_TRUE(mutex.wait());
  // Started while this process holds the mutex, so the child's wait blocks.
  testing_support::ChildProcess child(util::ownProgramPath(),
                                      testing_support::childArgs("hold_mutex", {name, marker}), {});
  ASSERT_TRUE(child.started());
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // After 1.5 s the child must still be waiting, so no marker yet.
  EXPECT_FALSE(util::fileExists(marker)) << "the child took a mutex we hold";
  mutex.release();
  // Once released, the child should take the mutex, write the marker and exit with 0 before the
  // 30000 given to wait runs out.
  auto result = child.wait(30000);
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitCode, 0u);
  EXPECT_TRUE(util::fileExists(marker));
}

}  // namespace
