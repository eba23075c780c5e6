#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include "app/app_test_platform.h"
#include "app/cmd_line_parser.h"
#include "util/process_info.h"
#include "app/entry.h"
#include "app/helper_session.h"
#include "tests/support/fixtures.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"
#include "client/lib/client_channel.h"
#include "util/path.h"
#include "util/secure_folder.h"
#include "util/last_error.h"

namespace {

using testing_support::errorEntry;
using testing_support::LogEntries;

// Logged at ERROR by start-up (entry.cpp).
const testing_support::LogEntry kNoPipeName =
    errorEntry(L"Kestrel Helper: No pipe name argument passed. Quitting!");

struct Parsed {
  bool result;
  CmdLineParser parser;
};

Parsed parse(std::vector<std::wstring> args) {
  args.insert(args.begin(), L"helper.exe");
  std::vector<const wchar_t*> argv;
  for (const auto& a : args)
    argv.push_back(a.c_str());
  Parsed p;
  p.result = p.parser.parse(static_cast<int>(argv.size()), argv.data());
  return p;
}

TEST(CmdLineParserTest, Arguments) {
  struct Case {
    const char* name;
    std::vector<std::wstring> args;
    bool result;
    unsigned count;
    const wchar_t* pipeName;  // null: no "pipename" key
  } cases[] = {
      {"pipe name", {L"--pipename=abc"}, true, 1, L"abc"},
      {"nothing", {}, true, 0, nullptr},
      {"-psn skipped", {L"-psn_0_12345", L"--pipename=abc"}, true, 1, L"abc"},
      {"-psn=x skipped too", {L"-psn=x"}, true, 0, nullptr},
      {"not of the form",
       {L"-pipename=abc", L"pipename=abc", L"--pipename", L"-p"},
       true,
       0,
       nullptr},
      {"empty key and empty value", {L"--=abc", L"--pipename="}, true, 0, nullptr},
      {"later = stays in the value", {L"--url=a=b", L"--pipename=x=y"}, true, 2, L"x=y"},
      {"repeated key stops", {L"--a=1", L"--a=2", L"--pipename=abc"}, false, 1, nullptr},
      {"empty repeat is skipped first", {L"--a=1", L"--a=", L"--pipename=abc"}, true, 2, L"abc"},
      {"keys are case-sensitive", {L"--PipeName=abc"}, true, 1, nullptr},
      {"found anywhere", {L"junk", L"--x=1", L"--pipename=p q"}, true, 2, L"p q"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p = parse(c.args);
    EXPECT_EQ(p.result, c.result);
    EXPECT_EQ(p.parser.getCount(), c.count);
    std::wstring value = L"untouched";
    EXPECT_EQ(p.parser.getValue(L"pipename", value), c.pipeName != nullptr);
    EXPECT_EQ(value, c.pipeName ? c.pipeName : L"untouched");
  }
}

TEST(CmdLineParserTest, RepeatKeepsTheFirstValue) {
  Parsed p = parse({L"--a=1", L"--a=2"});
  std::wstring value;
  ASSERT_TRUE(p.parser.getValue(L"a", value));
  EXPECT_EQ(value, L"1");
}

TEST(CmdLineParserTest, NoArgumentVector) {
  CmdLineParser parser;
  const wchar_t* argv[] = {L"helper.exe"};
  EXPECT_FALSE(parser.parse(0, argv));
  EXPECT_FALSE(parser.parse(-1, argv));
  EXPECT_EQ(parser.getCount(), 0u);
}

TEST(CmdLineParserTest, SetValueAndLookups) {
  CmdLineParser parser;
  EXPECT_TRUE(parser.setValue(L"k", L"v1"));
  EXPECT_TRUE(parser.setValue(L"k", L"v2"));
  EXPECT_FALSE(parser.setValue(L"", L"v"));
  EXPECT_FALSE(parser.setValue(L"k", L""));
  EXPECT_EQ(parser.getCount(), 1u);
  EXPECT_TRUE(parser.hasKey(L"k"));
  EXPECT_FALSE(parser.hasKey(L"K"));
  std::wstring value;
  ASSERT_TRUE(parser.getValue(L"k", value));
  EXPECT_EQ(value, L"v2");
  // The stored value is read as a NUL-terminated string.
  EXPECT_TRUE(parser.setValue(L"n", std::wstring(L"ab\0cd", 5)));
  ASSERT_TRUE(parser.getValue(L"n", value));
  EXPECT_EQ(value, L"ab");
}

TEST(EntryTest, PipeNameGoesIntoTheSession) {
  HelperSession& session = HelperSession::instance();
  session.setPipeName(L"before");
  const wchar_t* none[] = {L"helper.exe", L"--pipename="};
  EXPECT_FALSE(getPipeNameFromCommandLine(2, none));
  EXPECT_EQ(session.state().pipeName, L"before");
  const wchar_t* some[] = {L"helper.exe", L"--other=1", L"--pipename=kestrel_abc"};
  EXPECT_TRUE(getPipeNameFromCommandLine(3, some));
  EXPECT_EQ(session.state().pipeName, L"kestrel_abc");
}

// A name that could lead the pipe path elsewhere is refused like a missing
// one, and the log says so without repeating the name.
TEST(EntryTest, PipeNameThatIsNotAPlainNameIsRefused) {
  const LogEntries refusedName = {errorEntry(
      L"Kestrel Helper: the pipe name holds a slash, a backslash or a control character, or is "
      L"too long")};
  const struct {
    const char* name;
    std::wstring pipeName;
    bool accepted;
  } cases[] = {
      {"GUID in braces", L"{6F9619FF-8B86-D011-B42D-00CF4FC964FF}", true},
      {"other punctuation", L"kestrel.install-1 (x)_$~", true},
      {"longest that fits", std::wstring(243, L'n'), true},
      {"one too long", std::wstring(244, L'n'), false},
      {"another namespace", L"..\\UNC\\host\\pipe\\x", false},
      {"backslash", L"a\\b", false},
      {"slash", L"a/b", false},
      {"line break", L"a\r\nb", false},
      {"tab", L"a\tb", false},
      {"DEL", L"a\x7F", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HelperSession& session = HelperSession::instance();
    session.setPipeName(L"before");
    const std::wstring arg = L"--pipename=" + c.pipeName;
    const wchar_t* argv[] = {L"helper.exe", arg.c_str()};
    testing_support::LogCapture log;
    EXPECT_EQ(getPipeNameFromCommandLine(2, argv), c.accepted);
    EXPECT_EQ(session.state().pipeName, c.accepted ? c.pipeName : L"before");
    EXPECT_EQ(log.entries(), c.accepted ? LogEntries{} : refusedName);
  }
}

// Runs the built helper with its temporary folder pointed at a fresh folder
// and returns its log, as lines and as entries.
struct HelperRun {
  testing_support::ChildResult result;
  std::vector<std::wstring> logLines;
  LogEntries log;
};

HelperRun runHelper(const std::vector<std::wstring>& args) {
  testing_support::ScopedTempDir temp;
  testing_support::HelperLog log(temp.path());
  HelperRun run;
  run.result =
      testing_support::runProgram(testing_support::helperProgram(), args,
                                  testing_support::tempFolderEnvironment(temp.path()), 60000);
  run.logLines = log.lines();
  run.log = log.entries();
  return run;
}

TEST(HelperProgramTest, WithoutPipeNameLogsAndExitsZero) {
  const std::vector<std::vector<std::wstring>> argumentSets = {
      {}, {L"--pipename="}, {L"pipename=abc", L"-psn_0_1"}};
  for (const auto& args : argumentSets) {
    SCOPED_TRACE(args.empty() ? L"no arguments" : args[0]);
    HelperRun run = runHelper(args);
    ASSERT_TRUE(run.result.started);
    ASSERT_FALSE(run.result.timedOut);
    EXPECT_EQ(run.result.exitCode, 0u);
    EXPECT_EQ(run.log, LogEntries{kNoPipeName});
    // Without tags or context.
    ASSERT_EQ(run.logLines.size(), 1u);
    EXPECT_NE(run.logLines[0].find(L" | [ERROR] |  |  |  |  |  |  | "), std::wstring::npos)
        << run.logLines[0];
  }
}

// With only the pipe the helper reads, the connect fails at once (the other
// pipe is not waited for) and the session ends with the failed handshake.
TEST(HelperProgramTest, PipeThatCannotBeOpenedEndsTheSession) {
  const std::wstring name = testing_support::uniquePipeName();
  kestrel_client::ClientChannel client;
  ASSERT_EQ(kestrel_client::ClientResult::kOk,
            client.createPipe(name, kestrel_client::ClientPipe::kHelperReads));
  HelperRun run = runHelper({L"--pipename=" + name});
  ASSERT_TRUE(run.result.started);
  ASSERT_FALSE(run.result.timedOut);
  EXPECT_EQ(run.result.exitCode, 0u);
  // Each logged at ERROR by the session (helper_session.cpp).
  EXPECT_EQ(
      run.log,
      (LogEntries{
          errorEntry(L"Kestrel Helper: Problem initializing Communication Channel. Quitting."),
          errorEntry(L"Kestrel Helper: createIPCChannel failed !"),
          errorEntry(L"Kestrel Helper: handShakeWithClient failed!")}));
}

// Child: makes the folder and the log folder in it, as another user where
// this process can become one, as a user who shares the temporary folder
// could before the helper starts.
int makeLogFolder(const std::vector<std::wstring>& args) {
  if (args.size() != 1)
    return 2;
  testing_support::dropToUnprivilegedUser();
  std::wstring logFolder = args[0];
  if (!util::appendPath(logFolder, L"NorvaleDownload") || util::createDirectoryTree(args[0]) != 0 ||
      util::createDirectoryTree(logFolder) != 0) {
    std::fprintf(stderr, "make_log_folder: system error %u\n", util::lastSystemError());
    return 1;
  }
  return 0;
}
KESTREL_TEST_CHILD(make_log_folder, makeLogFolder);

// Another user's NorvaleDownload is not used: the helper runs on without a
// log rather than write where that user can read or truncate it. Where
// there is no other user to become, the folder is ours and gets the log.
TEST(HelperProgramTest, WritesNoLogIntoALogFolderOfAnotherUser) {
  std::wstring temp;
  ASSERT_TRUE(util::getTempPath(temp));
  const std::wstring shared =
      temp + L"kestrel-app-test-shared-" + std::to_wstring(util::currentProcessId());
  struct RemoveAtEnd {
    std::wstring path;
    ~RemoveAtEnd() {
      std::error_code ignored;
      std::filesystem::remove_all(std::filesystem::path(path), ignored);
    }
  } removeAtEnd{shared};
  testing_support::ChildResult made = testing_support::runProgram(
      util::ownProgramPath(), testing_support::childArgs("make_log_folder", {shared}), {}, 60000);
  ASSERT_EQ(made.exitCode, 0u);
  std::wstring logFolder = shared;
  ASSERT_TRUE(util::appendPath(logFolder, L"NorvaleDownload"));

  testing_support::HelperLog log(shared);
  testing_support::ChildResult run = testing_support::runProgram(
      testing_support::helperProgram(), {}, testing_support::tempFolderEnvironment(shared), 60000);
  ASSERT_TRUE(run.started);
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode, 0u);
  if (testing_support::canDropToUnprivilegedUser()) {
    EXPECT_TRUE(testing_support::listFolder(logFolder).empty());
  }
  // A root helper moves its log out of a folder of another user's (an
  // elevated one always does); where neither happens the folder is ours.
  if (util::helperMovesTempFolder(shared) || !testing_support::canDropToUnprivilegedUser()) {
    EXPECT_EQ(log.entries(), LogEntries{kNoPipeName});
  }
}

// A root or elevated helper whose temporary folder others may write (the
// shared /tmp, the user's own %TEMP%) logs where they cannot reach, however
// that folder was prepared: what another user planted at NorvaleDownload
// neither silences the log nor is written into.
TEST(HelperProgramTest, ATemporaryFolderOthersMayWriteDoesNotSilenceTheLog) {
  std::wstring base;
  ASSERT_TRUE(util::getTempPath(base));
  const std::wstring shared =
      base + L"kestrel-app-test-open-" + std::to_wstring(util::currentProcessId());
  struct RemoveAtEnd {
    std::wstring path;
    ~RemoveAtEnd() {
      std::error_code ignored;
      std::filesystem::remove_all(std::filesystem::path(path), ignored);
    }
  } removeAtEnd{shared};
  ASSERT_EQ(util::createDirectoryTree(shared), 0);
  ASSERT_TRUE(app_test::openToEveryone(shared));
  if (!util::helperMovesTempFolder(shared))
    GTEST_SKIP() << "only a helper running as root (Linux) or elevated (Windows) moves its log";

  std::wstring planted = shared;
  ASSERT_TRUE(util::appendPath(planted, L"NorvaleDownload"));
  const struct {
    const char* name;
    bool plantFile;
  } cases[] = {{"nothing planted", false}, {"a plain file planted", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::path(planted), ignored);
    if (c.plantFile)
      testing_support::writeFileBytes(planted, "planted");
    testing_support::HelperLog log(shared);
    testing_support::ChildResult run =
        testing_support::runProgram(testing_support::helperProgram(), {},
                                    testing_support::tempFolderEnvironment(shared), 60000);
    ASSERT_TRUE(run.started);
    EXPECT_EQ(run.exitCode, 0u);
    EXPECT_EQ(log.entries(), LogEntries{kNoPipeName});
    EXPECT_NE(log.path().compare(0, shared.size(), shared), 0)
        << "the log is in " << log.path().c_str();
    if (c.plantFile) {
      EXPECT_EQ(testing_support::readFileBytes(planted), "planted");
    } else {
      EXPECT_FALSE(util::fileExists(planted));
    }
  }
}

}  // namespace
