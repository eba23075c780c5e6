#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "actions/action_factory.h"
#include "util/process_info.h"
#include "actions/actions_test_platform.h"
#include "actions/command_line.h"
#include "actions/executable_lock.h"
#include "actions/launch_request.h"
#include "actions/process_launcher.h"
#include "actions/start_check.h"
#include "protocol/action_document.h"
#include "tests/support/com_test.h"
#include "tests/support/fixtures.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"
#include "tests/support/watchdog.h"
#include "trust/code_signature.h"
#include "trust/process_verification.h"
#include "util/path.h"
#include "util/text.h"
#include "xml/xml_document.h"

namespace {

using testing_support::actionDocument;
using testing_support::errorEntry;
using testing_support::inFolder;
using testing_support::LogCapture;
using testing_support::LogEntries;
using testing_support::LogEntry;
using testing_support::notAProgram;
using testing_support::programName;
using testing_support::ScopedTempDir;
using testing_support::signedProbe;
using testing_support::signedScript;
using testing_support::Watchdog;
using Args = std::vector<std::wstring>;

const std::wstring kSuccess = L"<output><result>Success</result></output>";
const std::wstring kFail = L"<output><result>Fail</result></output>";

// Every refusal is logged at ERROR: the factory's (action_factory.cpp), the
// launcher's (process_launcher.cpp) and the signature check's
// (code_signature.cpp). What was started is logged at INFO.
const LogEntry kNotXml = errorEntry(L"Failed to initialize xml string");
const LogEntry kNoActionType = errorEntry(L"No actionType node in xml!");
const LogEntry kNoExecPath = errorEntry(L"No execPath node in xml!");
const LogEntry kNoCmdArgs = errorEntry(L"No cmdArgs nodes in xml!");
const LogEntry kSignatureFailed =
    errorEntry(L"Kestrel Helper: Executable signature validation failed!");
const LogEntry kPublisherMismatch =
    errorEntry(L"Kestrel Helper: Process certificate didnt match to Norvale certificate!");

LogEntry notHeld(const std::wstring& path, uint32_t error) {
  return errorEntry(L"Kestrel Helper: " + path +
                    L" could not be opened and held for the signature check " + L"(error " +
                    std::to_wstring(error) + L")");
}

LogEntry refused(const std::wstring& path, const std::wstring& cause) {
  return errorEntry(L"Kestrel Helper: " + path + L" was refused: " + cause);
}

// What a start refused for its path form leaves in the log: the cause, once,
// then the launcher's line.
LogEntries pathFormRefusal(const std::wstring& path, const std::wstring& cause) {
  return {refused(path, cause), kSignatureFailed};
}

LogEntry namesAnotherProgram(const std::wstring& path, const std::wstring& program) {
  return errorEntry(L"Kestrel Helper: " + path +
                    L" was not started: its command line would start " + program + L" instead");
}

// ENOENT and ERROR_FILE_NOT_FOUND are both 2.
constexpr uint32_t kFileNotFound = 2;

// The probe records its arguments in the file this variable names when it
// is given no --args-file, so a probe started without arguments shows up too.
const std::wstring kArgsFileVariable = L"KESTREL_PROBE_ARGS_FILE";
// kestrel-intruder creates the file this variable names when it runs.
const std::wstring kIntruderMarkVariable = L"KESTREL_INTRUDER_MARK";

constexpr std::chrono::seconds kTimeLimit(30);

// The unsigned program an attacker would like the helper to start.
std::wstring intruder() {
  return testing_support::builtProgram(L"kestrel-intruder");
}

// Copies a program, and its detached signature where it has one.
void copyProgram(const std::wstring& from, const std::wstring& to) {
  std::filesystem::copy_file(std::filesystem::path(from), std::filesystem::path(to));
  if (util::fileExists(from + L".sig"))
    std::filesystem::copy_file(std::filesystem::path(from + L".sig"),
                               std::filesystem::path(to + L".sig"));
}

// Polls until done() holds or the time limit has passed; the last result.
template <typename Done>
bool pollUntil(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + kTimeLimit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline)
      return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The lines the probe wrote, once the file is complete (every line the
// probe writes ends with "\n"; a file without lines is complete once it
// exists). Nothing when the file did not appear in time.
std::optional<std::vector<std::string>> probeLines(const std::wstring& path,
                                                   bool expectLines = true) {
  std::string bytes;
  bool complete = pollUntil([&] {
    if (!util::fileExists(path))
      return false;
    bytes = testing_support::readFileBytes(path);
    return !expectLines || (!bytes.empty() && bytes.back() == '\n');
  });
  if (!complete)
    return std::nullopt;
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = bytes.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(bytes.substr(start, end - start));
  return lines;
}

std::vector<std::string> utf8(const Args& args) {
  std::vector<std::string> out;
  for (const std::wstring& arg : args) {
    std::string narrow;
    util::toUtf8(arg, narrow);
    out.push_back(narrow);
  }
  return out;
}

std::wstring wide(const std::string& text) {
  std::wstring out;
  util::fromUtf8(text, out);
  return out;
}

// The output document read back through the XML layer, so that the DOM's
// whitespace plays no part: "Success", "Fail", or either followed by
// " retCode=N" / " errCode=N" for the one element allowed after result.
std::wstring summary(const std::wstring& output) {
  const std::wstring unexpected = L"unexpected output: " + output;
  XmlDocumentPtr document;
  std::wstring result;
  std::wstring first;
  int32_t children = 0;
  if (!loadXmlFromString(output, document) || !getNodeText(document, L"/output/result", result) ||
      !selectNodeList(document, L"/output/*", &children) || children > 2 ||
      !getNodeText(document, L"/output/*[0]", first) || first != result)
    return unexpected;
  if (children == 1)
    return result;
  std::wstring second;
  getNodeText(document, L"/output/*[1]", second);
  for (const std::wstring name : {L"retCode", L"errCode"}) {
    std::wstring value;
    if (getNodeText(document, L"/output/" + name, value) && value == second)
      return result + L" " + name + L"=" + value;
  }
  return unexpected;
}

std::wstring withCode(const std::wstring& result, const std::wstring& name, int64_t code) {
  return result + L" " + name + L"=" + std::to_wstring(code);
}

// The answer the factory and the action give for a document, or
// "(no action)".
std::wstring runAction(const std::wstring& document) {
  ActionFactory factory;
  factory.setDocumentText(document);
  std::unique_ptr<ElevatedActionBase> action = factory.createAction();
  if (!action)
    return L"(no action)";
  Watchdog limit(kTimeLimit, testing_support::currentTestName() + ", execute");
  return action_document::buildOutputDocument(action->execute());
}

// ---------------------------------------------------------------------------

TEST(CommandLineTest, SplitsLikeCommandLineToArgvW) {
  // Expected vectors are what CommandLineToArgvW gives; on Windows the test
  // asks it too.
  const struct {
    std::wstring line;
    Args args;
  } cases[] = {
      // The shape the launcher builds.
      {L"\"C:\\Program Files\\app.exe\" ", {L"C:\\Program Files\\app.exe"}},
      {L"\"C:\\dir\\app.exe\" alpha beta gamma ",
       {L"C:\\dir\\app.exe", L"alpha", L"beta", L"gamma"}},
      // The program name knows no escapes and ends at its closing quote.
      {L"\"C:\\dir\\\" next", {L"C:\\dir\\", L"next"}},
      {L"\"a\"b c", {L"a", L"b", L"c"}},
      {L"\"unterminated name", {L"unterminated name"}},
      {L"\"\"", {L""}},
      // Unquoted, it runs to the first blank, quotes and all.
      {L"a\"b c\"d e", {L"a\"b", L"cd e"}},
      {L" a b", {L"", L"a", L"b"}},
      // Blanks and tabs separate; trailing ones add nothing.
      {L"p  a\tb \t ", {L"p", L"a", L"b"}},
      {L"p \"a b\" c", {L"p", L"a b", L"c"}},
      {L"p a\"b c\"d", {L"p", L"ab cd"}},
      {L"p \"\" x", {L"p", L"", L"x"}},
      {L"p \"open end", {L"p", L"open end"}},
      // Backslashes count only before a quote.
      {L"p a\\b \\\\server\\share\\", {L"p", L"a\\b", L"\\\\server\\share\\"}},
      {L"p a\\\"b", {L"p", L"a\"b"}},
      {L"p a\\\\\"b c\"", {L"p", L"a\\b c"}},
      {L"p a\\\\\\\"b", {L"p", L"a\\\"b"}},
      {L"p \"dir\\\\\" next", {L"p", L"dir\\", L"next"}},
      // Consecutive quotes inside a quoted run: the third is literal and
      // closes the run.
      {L"p \"a\"\"b c\" d", {L"p", L"a\"b", L"c d"}},
      {L"p \"a\"\"\"b c\" d", {L"p", L"a\"b c", L"d"}},
      {L"p \"\"\"a\"\" b", {L"p", L"\"a", L"b"}},
      {L"p \"\" \"\"\"\" \"\"\"\"\"\" e", {L"p", L"", L"\" \"\" e"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.line));
    EXPECT_EQ(splitWindowsCommandLine(c.line), c.args);
    if (actions_test::kHasSystemSplitter) {
      Args reference;
      EXPECT_TRUE(actions_test::systemSplitCommandLine(c.line, reference));
      EXPECT_EQ(reference, c.args);
    }
  }
  // CommandLineToArgvW names the calling program here; a line the launcher
  // builds is never empty.
  EXPECT_EQ(splitWindowsCommandLine(L""), Args{});
}

TEST(CommandLineTest, QuotesThePathAndLeavesArgumentsAsTheyAre) {
  const struct {
    std::wstring path;
    Args args;
    std::wstring line;
  } cases[] = {
      {L"C:\\Program Files\\app.exe", {}, L"\"C:\\Program Files\\app.exe\" "},
      {L"/opt/app", {L"alpha", L"beta gamma"}, L"\"/opt/app\" alpha beta gamma "},
      {L"/opt/app", {L"", L"say \"hi\"", L"dir\\"}, L"\"/opt/app\"  say \"hi\" dir\\ "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.line));
    EXPECT_EQ(actions_internal::buildCommandLine(c.path, c.args), c.line);
  }
}

// ---------------------------------------------------------------------------

// Every case touches the DOM.
using ActionsTest = testing_support::ComTest;

TEST_F(ActionsTest, FactoryReadsTheActionDocument) {
  const std::wstring type = L"<actionType>createProcess</actionType>";
  const std::wstring path = L"<execPath>C:\\Program Files\\app.exe</execPath>";
  const std::wstring noArgs = L"<cmdArgs/>";
  auto action = [](const std::wstring& inner) { return L"<action>" + inner + L"</action>"; };
  auto actionArgs = [](const std::wstring& inner) {
    return L"<actionArgs>" + inner + L"</actionArgs>";
  };
  auto waitText = [&](const std::wstring& text) {
    return action(type +
                  actionArgs(path + L"<waitForFinish>" + text + L"</waitForFinish>" + noArgs));
  };
  const std::wstring app = L"C:\\Program Files\\app.exe";

  const struct {
    const char* name;
    std::wstring document;
    bool created;
    std::wstring execPath;
    bool waitForFinish;
    Args cmdArgs;
    LogEntries logged;
  } cases[] = {
      {"complete",
       action(type + actionArgs(path + L"<waitForFinish>true</waitForFinish><cmdArgs>"
                                       L"<cmdArg>alpha</cmdArg><cmdArg>beta gamma</cmdArg>"
                                       L"</cmdArgs>")),
       true,
       app,
       true,
       {L"alpha", L"beta gamma"},
       {}},
      {"wait text TRUE", waitText(L"TRUE"), true, app, false, {}, {}},
      {"wait text 1", waitText(L"1"), true, app, false, {}, {}},
      {"wait text empty", waitText(L""), true, app, false, {}, {}},
      {"no waitForFinish", action(type + actionArgs(path + noArgs)), true, app, false, {}, {}},
      {"no cmdArgs", action(type + actionArgs(path)), true, app, false, {}, {kNoCmdArgs}},
      // Read as one list, the second list's first argument would be lost.
      {"two cmdArgs lists",
       action(type +
              actionArgs(path + L"<cmdArgs><cmdArg>a1</cmdArg></cmdArgs>"
                                L"<cmdArgs><cmdArg>b1</cmdArg><cmdArg>b2</cmdArg></cmdArgs>")),
       false,
       L"",
       false,
       {},
       {errorEntry(L"Kestrel Helper: the action has more than one cmdArgs list")}},
      {"cmdArg texts verbatim",
       action(type + actionArgs(path + L"<cmdArgs><cmdArg>two  blanks</cmdArg><cmdArg/>"
                                       L"<cmdArg>a&amp;b &lt;c&gt;</cmdArg></cmdArgs>")),
       true,
       app,
       false,
       {L"two  blanks", L"", L"a&b <c>"},
       {}},
      {"first execPath counts",
       action(type + actionArgs(path + L"<execPath>/other</execPath>" + noArgs)),
       true,
       app,
       false,
       {},
       {}},
      {"no execPath", action(type + actionArgs(noArgs)), true, L"", false, {}, {kNoExecPath}},
      {"no actionArgs", action(type), true, L"", false, {}, {kNoExecPath, kNoCmdArgs}},
      {"type in another case",
       action(L"<actionType>CreateProcess</actionType>" + actionArgs(path + noArgs)),
       false,
       L"",
       false,
       {},
       {}},
      {"unknown type",
       action(L"<actionType>deleteFile</actionType>" + actionArgs(path + noArgs)),
       false,
       L"",
       false,
       {},
       {}},
      {"no actionType", action(actionArgs(path + noArgs)), false, L"", false, {}, {kNoActionType}},
      {"type as an attribute",
       L"<action actionType=\"createProcess\">" + actionArgs(path) + L"</action>",
       false,
       L"",
       false,
       {},
       {kNoActionType}},
      {"another root",
       L"<msg>" + type + actionArgs(path + noArgs) + L"</msg>",
       false,
       L"",
       false,
       {},
       {kNoActionType}},
      {"not XML", L"createProcess", false, L"", false, {}, {kNotXml, kNoActionType}},
      {"empty text", L"", false, L"", false, {}, {kNotXml, kNoActionType}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    ActionFactory factory;
    factory.setDocumentText(c.document);
    std::unique_ptr<ElevatedActionBase> action = factory.createAction();
    EXPECT_EQ(log.entries(), c.logged);
    ASSERT_EQ(action != nullptr, c.created);
    if (!action)
      continue;
    const auto* launcher = dynamic_cast<const ProcessLauncher*>(action.get());
    ASSERT_NE(launcher, nullptr);
    EXPECT_EQ(launcher->execPath(), c.execPath);
    EXPECT_EQ(launcher->waitForFinish(), c.waitForFinish);
    EXPECT_EQ(launcher->cmdArgs(), c.cmdArgs);
  }
}

// ---------------------------------------------------------------------------

// Starts real signed probes. The Linux verifier trusts the test PKI's root
// only; a probe started without an --args-file records its arguments in
// argsFile(), and kestrel-intruder leaves the mark a test names in
// kIntruderMarkVariable.
class LaunchTest : public ActionsTest {
 protected:
  void SetUp() override {
    ActionsTest::SetUp();
    if (HasFatalFailure())
      return;
    testing_support::setEnvironment(kArgsFileVariable, argsFile());
  }
  void TearDown() override {
    testing_support::setEnvironment(kArgsFileVariable, L"");
    testing_support::setEnvironment(kIntruderMarkVariable, L"");
  }

  std::wstring file(const std::wstring& name) const { return work_.file(name); }
  std::wstring argsFile() const { return work_.file(L"args.txt"); }

  testing_support::ScopedTrustAnchor anchor_{testing_support::testPkiRoot(L"root.pem")};
  ScopedTempDir work_;
};

TEST_F(LaunchTest, WithoutCmdArgsTheProgramStartsWithNoArguments) {
  LogCapture log;
  EXPECT_EQ(runAction(actionDocument(signedProbe(L"norvale"), std::nullopt, std::nullopt)),
            kSuccess);
  EXPECT_EQ(log.problems(), LogEntries{kNoCmdArgs});
  EXPECT_EQ(probeLines(argsFile(), false), std::vector<std::string>{});
}

// Every program the helper starts leaves a line with its path and process
// id, and one with its exit code when the helper waited for it; never its
// arguments, in which installers pass secrets.
TEST_F(LaunchTest, EachStartIsLoggedWithoutItsArguments) {
  const std::wstring path = signedProbe(L"norvale");
  LogCapture log;
  EXPECT_EQ(summary(runAction(actionDocument(path, L"true", Args{L"--exit=3", L"key=hunter2"}))),
            withCode(L"Success", L"retCode", 3));
  const LogEntries entries = log.entries();
  ASSERT_EQ(entries.size(), 2u);
  const std::wstring started = L"Kestrel Helper: started " + path + L" as process ";
  EXPECT_EQ(entries[0].level, kiln::kLogInfo);
  ASSERT_EQ(entries[0].message.compare(0, started.size(), started), 0) << entries[0].message;
  const std::wstring pid = entries[0].message.substr(started.size());
  EXPECT_NE(std::wcstoul(pid.c_str(), nullptr, 10), 0ul) << entries[0].message;
  EXPECT_EQ(entries[1], testing_support::infoEntry(L"Kestrel Helper: process " + pid + L" (" +
                                                   path + L") ended with code 3"));
  for (const LogEntry& entry : entries)
    EXPECT_EQ(entry.message.find(L"hunter2"), std::wstring::npos) << entry.message;
}

// The steps the launcher and a client's diagnosis share stop at the first
// that fails, say which, and leave a lock only on a file that may start.
TEST_F(LaunchTest, StartCheckStopsAtTheFirstFailingStep) {
  const std::wstring unsignedCopy = file(programName(L"unsigned-intruder"));
  std::filesystem::copy_file(std::filesystem::path(intruder()),
                             std::filesystem::path(unsignedCopy));
  const struct {
    const char* name;
    std::wstring path;
    StartCheck::Step step;
  } cases[] = {
      {"signed", signedProbe(L"norvale"), StartCheck::Step::kMayStart},
      {"double quote in the path", signedProbe(L"norvale") + L"\" x",
       StartCheck::Step::kCommandLine},
      {"missing", file(L"missing"), StartCheck::Step::kNotHeld},
      {"unsigned", unsignedCopy, StartCheck::Step::kSignature},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExecutableLock lock;
    const StartCheck check = checkProgramMayStart(c.path, {L"--exit=0"}, L"", lock);
    EXPECT_EQ(check.step, c.step);
    EXPECT_EQ(lock.held(), c.step == StartCheck::Step::kMayStart);
    if (c.step == StartCheck::Step::kSignature) {
      EXPECT_NE(check.verdict, SignatureVerdict::kTrusted);
    }
    if (c.step == StartCheck::Step::kCommandLine) {
      EXPECT_NE(check.otherProgram, c.path);
    }
  }
}

// A file that someone has open for writing is not held, and so neither
// checked nor started; the log says why.
TEST_F(LaunchTest, ProgramOpenForWritingElsewhereIsNotStarted) {
  const std::wstring path = file(L"being-written");
  testing_support::writeFileBytes(path, "not finished");
  actions_test::WritingFile writer(path);
  ASSERT_TRUE(writer.valid());
  LogCapture log;
  EXPECT_EQ(runAction(actionDocument(path, L"true", Args{})), kFail);
  EXPECT_EQ(log.entries(),
            (LogEntries{notHeld(path, actions_test::kInUseError), kSignatureFailed}));
}

TEST_F(LaunchTest, WaitsOnlyForTheTextTrueAndReportsTheExitCode) {
  const struct {
    std::wstring waitForFinish;
    std::wstring exit;
    std::wstring answer;
  } cases[] = {
      {L"true", L"--exit=3", withCode(L"Success", L"retCode", 3)},
      {L"true", L"--exit=0", withCode(L"Success", L"retCode", 0)},
      // All 32 bits on Windows, read as signed.
      {L"true", L"--exit=-1", withCode(L"Success", L"retCode", actions_test::kExitMinusOneCode)},
      {L"TRUE", L"--exit=3", L"Success"},
      {L"True", L"--exit=3", L"Success"},
      {L"", L"--exit=3", L"Success"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.waitForFinish + L" " + c.exit));
    LogCapture log;
    const std::wstring output =
        runAction(actionDocument(signedProbe(L"norvale"), c.waitForFinish, Args{c.exit}));
    EXPECT_EQ(summary(output), c.answer);
    if (c.answer == L"Success") {
      EXPECT_EQ(output, kSuccess);
    }
    EXPECT_EQ(log.problems(), LogEntries{});
  }
}

TEST_F(LaunchTest, ProgramEndedFromOutsideReportsItsCode) {
  // The program starts with default signal handling whatever the helper
  // has set up for itself.
  actions_test::ScopedEndSignalShield shield;
  const std::wstring pidFile = file(L"pid.txt");
  std::atomic<bool> ended(false);
  std::thread killer([&] {
    std::optional<std::vector<std::string>> lines = probeLines(pidFile);
    if (lines && lines->size() == 1)
      ended = actions_test::endProcess(static_cast<uint32_t>(std::stoul(lines->front())));
  });
  const std::wstring output = runAction(actionDocument(
      signedProbe(L"norvale"), L"true", Args{L"--pid-file=" + pidFile, L"--sleep=60000"}));
  killer.join();
  EXPECT_TRUE(ended);
  EXPECT_EQ(summary(output), withCode(L"Success", L"retCode", actions_test::kEndedFromOutsideCode));
}

TEST_F(LaunchTest, ArgumentsArriveSplitAsTheProgramReadsItsCommandLine) {
  // Arguments are passed without quoting, so the program's own splitting
  // decides: CommandLineToArgvW in the probe on Windows, the same rules in
  // the launcher on Linux.
  const struct {
    Args cmdArgs;
    Args received;
  } cases[] = {
      {{L"alpha", L"beta gamma"}, {L"alpha", L"beta", L"gamma"}},
      {{}, {}},
      {{L"", L"  padded  "}, {L"padded"}},
      {{L"say \"hi there\""}, {L"say", L"hi there"}},
      {{L"dir\\sub\\", L"a\\\"b"}, {L"dir\\sub\\", L"a\"b"}},
      {{L"gr\u00fc\u00df", L"\u20ac"}, {L"gr\u00fc\u00df", L"\u20ac"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.cmdArgs));
    LogCapture log;
    EXPECT_EQ(summary(runAction(actionDocument(signedProbe(L"norvale"), L"true", c.cmdArgs))),
              withCode(L"Success", L"retCode", 0));
    EXPECT_EQ(probeLines(argsFile(), !c.received.empty()), utf8(c.received));
    EXPECT_EQ(log.problems(), LogEntries{});
    std::filesystem::remove(std::filesystem::path(argsFile()));
  }
}

TEST_F(LaunchTest, ProgramThatFailsTheSignatureCheckIsNotStarted) {
  const struct {
    const char* name;
    std::wstring document;
    LogEntries logged;
  } cases[] = {
      {"unsigned",
       actionDocument(signedProbe(L"unsigned"), L"true", Args{}),
       {refused(signedProbe(L"unsigned"), L"no signature"), kSignatureFailed}},
      {"tampered",
       actionDocument(signedProbe(L"tampered"), L"true", Args{}),
       {refused(signedProbe(L"tampered"), L"signature does not match the file"), kSignatureFailed}},
      {"another publisher",
       actionDocument(signedProbe(L"other"), L"true", Args{}),
       {kPublisherMismatch, refused(signedProbe(L"other"), L"signed by another publisher"),
        kSignatureFailed}},
      // Neither checked nor started: there is no file to hold.
      {"missing file",
       actionDocument(signedProbe(L"never-made"), L"true", Args{}),
       {refused(signedProbe(L"never-made"), L"not found"), kSignatureFailed}},
      {"no execPath",
       L"<action><actionType>createProcess</actionType><actionArgs><waitForFinish>true"
       L"</waitForFinish><cmdArgs/></actionArgs></action>",
       testing_support::kStartChecksWindowsPathForms
           ? LogEntries{kNoExecPath, refused(L"", L"no path"), kSignatureFailed}
           : LogEntries{kNoExecPath, refused(L"", L"not found"), kSignatureFailed}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    EXPECT_EQ(runAction(c.document), kFail);
    EXPECT_EQ(log.entries(), c.logged);
    EXPECT_FALSE(util::fileExists(argsFile()));
  }
}

TEST_F(LaunchTest, TrustedFileThatCannotStartAnswersTheSystemError) {
  const std::wstring path = notAProgram();
  LogCapture log;
  EXPECT_EQ(summary(runAction(actionDocument(path, L"true", Args{}))),
            withCode(L"Fail", L"errCode", actions_test::kNotAProgramError));
  EXPECT_EQ(log.entries(),
            LogEntries{errorEntry(
                L"Kestrel Helper: " + path + L" failed to launch with following error code = " +
                std::to_wstring(actions_test::kNotAProgramError) + L" and return code = 0")});
}

TEST_F(LaunchTest, FileThatIsNoRegularFileIsRefusedAtOnce) {
  // A blocking open of the FIFO would wait for a writer for ever, and
  // /dev/zero never ends; each must be answered at once.
  ScopedTempDir folder;
  actions_test::WaitingPipe pipe(folder.path());
  ASSERT_TRUE(pipe.valid());
  // Windows names pipes and devices by device paths, which are refused
  // before anything is opened.
  const bool devicePaths = testing_support::kStartChecksWindowsPathForms;
  const struct {
    const char* name;
    std::wstring path;
    bool devicePath;
  } cases[] = {
      {"folder", folder.path(), false},
      {"pipe", pipe.path(), devicePaths},
      {"device", actions_test::kDevicePath, devicePaths},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    EXPECT_EQ(runAction(actionDocument(c.path, L"true", Args{})), kFail);
    const LogEntries expected =
        c.devicePath ? pathFormRefusal(c.path, L"a device path")
                     : LogEntries{refused(c.path, L"not a regular file"), kSignatureFailed};
    EXPECT_EQ(log.entries(), expected);
  }
}

TEST_F(LaunchTest, PathWithAQuoteIsRefusedBeforeAnythingIsStarted) {
  // The check reads the whole path, but the quoted program name of the
  // command line ends at the path's own quote, where an unsigned program
  // waits. Windows names cannot hold a quote, so there only the refusal
  // itself can be shown; it must come from the same check.
  ScopedTempDir folder;
  const std::wstring split = folder.file(L"evil");
  // Windows adds ".exe" to the name the command line gives.
  std::filesystem::copy_file(std::filesystem::path(intruder()),
                             std::filesystem::path(folder.file(programName(L"evil"))));
  const std::wstring mark = file(L"intruder-ran");
  testing_support::setEnvironment(kIntruderMarkVariable, mark);
  std::error_code error;
  const bool quotedFolderMade =
      std::filesystem::create_directory(std::filesystem::path(folder.file(L"evil\" x")), error);
  EXPECT_EQ(quotedFolderMade, actions_test::kNamesMayHoldQuotes) << error.message();

  const std::wstring cases[] = {
      inFolder(folder.file(L"evil\" x"), programName(L"greeter")),
      folder.file(L"evil\""),
  };
  for (const std::wstring& path : cases) {
    SCOPED_TRACE(testing::PrintToString(path));
    if (quotedFolderMade)
      copyProgram(signedProbe(L"norvale"), path);
    // A byte-exact signed copy: the check by itself would let it through.
    EXPECT_EQ(verifyFileSignature(path), actions_test::kNamesMayHoldQuotes);

    LogCapture log;
    EXPECT_EQ(runAction(actionDocument(path, L"true", Args{L"--exit=7"})), kFail);
    EXPECT_EQ(log.entries(), LogEntries{namesAnotherProgram(path, split)});
    EXPECT_FALSE(util::fileExists(mark));
    EXPECT_FALSE(util::fileExists(argsFile()));
  }
}

// The attacker's second process for the test below; see SwapFiles.
int swapProgramsChild(const std::vector<std::wstring>& args) {
  if (args.size() != 6)
    return 2;
  const actions_test::SwapFiles files = {args[0], args[1], args[2], args[3], args[4], args[5]};
  return actions_test::swapProgramsUntilStopped(files) > 0 ? 0 : 1;
}
KESTREL_TEST_CHILD(swap_programs, swapProgramsChild);

TEST_F(LaunchTest, ProgramSwappedDuringTheRequestsIsNeverStartedUnsigned) {
  // Another process keeps putting an unsigned program and the signed one at
  // the path while the helper is asked to start it: every request must
  // start the signed program or be refused.
  ScopedTempDir folder;
  actions_test::SwapFiles files = {
      folder.file(programName(L"greeter")), folder.file(L"spare"), folder.file(L"signed-copy"),
      folder.file(L"unsigned-copy"),        folder.file(L"stop"),  folder.file(L"ready")};
  copyProgram(signedProbe(L"norvale"), files.target);
  copyProgram(signedProbe(L"norvale"), files.signedCopy);
  std::filesystem::copy_file(std::filesystem::path(intruder()),
                             std::filesystem::path(files.unsignedCopy));
  std::filesystem::copy_file(std::filesystem::path(intruder()), std::filesystem::path(files.spare));
  const std::wstring mark = file(L"intruder-ran");
  testing_support::setEnvironment(kIntruderMarkVariable, mark);

  testing_support::ChildProcess swapper(
      util::ownProgramPath(),
      testing_support::childArgs("swap_programs", {files.target, files.spare, files.signedCopy,
                                                   files.unsignedCopy, files.stop, files.ready}),
      {});
  ASSERT_TRUE(swapper.started());
  ASSERT_TRUE(pollUntil([&] { return util::fileExists(files.ready); }));

  constexpr int kRequests = 200;
  const std::wstring started = withCode(L"Success", L"retCode", 7);
  std::map<std::wstring, int> answers;
  for (int i = 0; i < kRequests; ++i)
    ++answers[summary(runAction(actionDocument(files.target, L"true", Args{L"--exit=7"})))];
  testing_support::writeFileBytes(files.stop, "");
  testing_support::ChildResult swapped = swapper.wait(30000);

  EXPECT_TRUE(swapped.started && !swapped.timedOut && swapped.exitCode == 0);
  EXPECT_FALSE(util::fileExists(mark));
  // A refusal may come before the check, or at the start (Linux: the held
  // file was moved to the other name meanwhile, so its folder no longer
  // holds it where the kernel now says it is).
  for (const auto& answer : answers) {
    EXPECT_TRUE(answer.first == started || answer.first == L"Fail" ||
                answer.first == withCode(L"Fail", L"errCode", kFileNotFound))
        << testing::PrintToString(answer.first) << " answered " << answer.second << " times";
  }
}

TEST_F(LaunchTest, SignedScriptRunsFromTheCheckedFile) {
  // On Linux its interpreter gets the script as /dev/fd/N, the descriptor
  // that was checked, not as its name.
  LogCapture log;
  const std::wstring output =
      runAction(actionDocument(signedScript(), L"true", Args{L"alpha", L"beta gamma"}));
  if (actions_test::kSignedScriptRuns) {
    EXPECT_EQ(summary(output), withCode(L"Success", L"retCode", 42));
    EXPECT_EQ(log.problems(), LogEntries{});
    std::optional<std::vector<std::string>> lines = probeLines(argsFile());
    ASSERT_TRUE(lines && lines->size() == 4);
    EXPECT_EQ(lines->front().rfind("/dev/fd/", 0), 0u) << lines->front();
    EXPECT_EQ(std::vector<std::string>(lines->begin() + 1, lines->end()),
              (std::vector<std::string>{"alpha", "beta", "gamma"}));
  } else {
    EXPECT_EQ(output, kFail);
    EXPECT_EQ(log.entries(),
              (LogEntries{refused(signedScript(), L"no signature"), kSignatureFailed}));
    EXPECT_FALSE(util::fileExists(argsFile()));
  }
}

TEST_F(LaunchTest, ProgramRunsInItsOwnFolderAndItsFileIsFreeAfterwards) {
  // A copy in a folder of its own, so that the folder cannot be the test's.
  ScopedTempDir folder;
  const std::wstring copy = folder.file(programName(L"probe-copy"));
  const std::filesystem::path original(signedProbe(L"norvale"));
  std::filesystem::copy_file(original, std::filesystem::path(copy));
  std::filesystem::path signature = original;
  signature += ".sig";
  if (std::filesystem::exists(signature))
    std::filesystem::copy_file(signature, std::filesystem::path(copy + L".sig"));

  const std::wstring cwdFile = file(L"cwd.txt");
  EXPECT_EQ(summary(runAction(actionDocument(copy, L"true", Args{L"--cwd-file=" + cwdFile}))),
            withCode(L"Success", L"retCode", 0));
  std::optional<std::vector<std::string>> lines = probeLines(cwdFile);
  ASSERT_TRUE(lines && lines->size() == 1);
  EXPECT_TRUE(std::filesystem::equivalent(std::filesystem::path(wide(lines->front())),
                                          std::filesystem::path(folder.path())))
      << lines->front();
  EXPECT_FALSE(std::filesystem::equivalent(std::filesystem::current_path(),
                                           std::filesystem::path(folder.path())));
  // The lock taken for the check is gone with the action.
  EXPECT_TRUE(actions_test::canOpenForWriting(copy));
}

TEST_F(LaunchTest, NothingOfTheProgramIsLeftBehind) {
  // Not waited for: on Linux the child must be reaped, or it stays a zombie
  // for the helper's lifetime. Either way no handle to it may stay open.
  for (const std::wstring waitForFinish : {L"", L"true"}) {
    SCOPED_TRACE(testing::PrintToString(waitForFinish));
    const std::wstring pidFile = file(L"pid-" + waitForFinish + L".txt");
    EXPECT_EQ(summary(runAction(actionDocument(signedProbe(L"norvale"), waitForFinish,
                                               Args{L"--pid-file=" + pidFile}))),
              waitForFinish.empty() ? L"Success" : withCode(L"Success", L"retCode", 0));
    std::optional<std::vector<std::string>> lines = probeLines(pidFile);
    ASSERT_TRUE(lines && lines->size() == 1);
    const uint32_t pid = static_cast<uint32_t>(std::stoul(lines->front()));
    EXPECT_TRUE(pollUntil([pid] { return actions_test::processGone(pid); })) << pid;
  }
}

TEST_F(LaunchTest, NoHandleOfTheHelperReachesTheProgram) {
  // Held open the way a careless start would pass it on.
  const std::wstring marker = file(L"marker");
  testing_support::writeFileBytes(marker, "held by the helper");
  actions_test::InheritableFile held(marker);
  ASSERT_TRUE(held.valid());
  ASSERT_TRUE(actions_test::processHoldsFile(util::currentProcessId(), held.number(), marker));

  const std::wstring pidFile = file(L"pid.txt");
  const std::wstring fdsFile = file(L"fds.txt");
  EXPECT_EQ(runAction(actionDocument(
                signedProbe(L"norvale"), L"",
                Args{L"--fds-file=" + fdsFile, L"--pid-file=" + pidFile, L"--sleep=60000"})),
            kSuccess);
  std::optional<std::vector<std::string>> lines = probeLines(pidFile);
  ASSERT_TRUE(lines && lines->size() == 1);
  const uint32_t pid = static_cast<uint32_t>(std::stoul(lines->front()));
  EXPECT_FALSE(actions_test::processHoldsFile(pid, held.number(), marker));
  // Nor any other: not the program's own file, not the pipe its start
  // reports through (Linux lists them; the probe wrote the list first).
  EXPECT_EQ(testing_support::readFileBytes(fdsFile), "");
  EXPECT_TRUE(actions_test::endProcess(pid));
  EXPECT_TRUE(pollUntil([pid] { return actions_test::processGone(pid); })) << pid;
}

TEST(LaunchProcessTest, StartThatFailsGivesTheSystemError) {
  ScopedTempDir folder;
  const struct {
    const char* name;
    std::wstring path;
    uint32_t errorCode;
  } cases[] = {
      {"an empty path", L"", actions_test::kEmptyPathError},
      // ENOENT and ERROR_FILE_NOT_FOUND are both 2.
      {"no such program", folder.file(programName(L"never-made")), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Watchdog limit(kTimeLimit, testing_support::currentTestName() + ", launchProcess");
    const LaunchResult launch = launchProcess(c.path, {}, true);
    EXPECT_FALSE(launch.started);
    EXPECT_EQ(launch.errorCode, c.errorCode);
  }
}

TEST(LaunchProcessTest, RelativePathRunsTheFileInTheCurrentFolderOrIsRefused) {
  // Linux: what the signature check reads is the path taken from the
  // helper's current folder, and the program started must be that file
  // too, not one found from its working directory. Windows: a relative name
  // would be searched for, the helper's own folder first, so it is refused.
  ScopedTempDir folder;
  const std::wstring sub = folder.file(L"sub");
  ASSERT_EQ(util::createDirectoryTree(sub), 0);
  const std::wstring name = programName(L"probe");
  std::filesystem::copy_file(std::filesystem::path(signedProbe(L"unsigned")),
                             std::filesystem::path(inFolder(sub, name)));

  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(std::filesystem::path(folder.path()));
  LaunchResult launch;
  LogCapture log;
  {
    Watchdog limit(kTimeLimit, testing_support::currentTestName() + ", launchProcess");
    launch = launchProcess(inFolder(L"sub", name), {L"--exit=5"}, true);
  }
  std::filesystem::current_path(previous);
  if (testing_support::kStartChecksWindowsPathForms) {
    EXPECT_FALSE(launch.started);
    EXPECT_EQ(launch.errorCode, 161u);  // ERROR_BAD_PATHNAME
    EXPECT_EQ(log.problems(), LogEntries{refused(inFolder(L"sub", name), L"a relative path")});
  } else {
    EXPECT_TRUE(launch.started) << launch.errorCode;
    EXPECT_EQ(launch.returnCode, 5u);
  }
}

// ---------------------------------------------------------------------------
// The Windows start rules as pure functions, the same on both targets.

TEST(LaunchRulesTest, OnlyFullyQualifiedLocalPathsMayBeStarted) {
  using R = actions_internal::LaunchPathRefusal;
  const struct {
    std::wstring path;
    R refusal;
  } cases[] = {
      {L"C:\\Program Files\\app\\setup.exe", R::kNone},
      {L"z:\\setup", R::kNone},
      {L"C:/dir/setup.exe", R::kNone},
      {L"C:\\a\\..\\setup.exe", R::kNone},
      {L"", R::kEmpty},
      {L"setup.exe", R::kRelative},
      {L"sub\\setup.exe", R::kRelative},
      {L".\\setup.exe", R::kRelative},
      {L"1:\\setup.exe", R::kRelative},
      {L"C:setup.exe", R::kDriveRelative},
      {L"C:", R::kDriveRelative},
      {L"\\setup.exe", R::kRooted},
      {L"/setup.exe", R::kRooted},
      {L"\\\\?\\C:\\setup.exe", R::kDevicePath},
      {L"\\\\.\\C:\\setup.exe", R::kDevicePath},
      {L"//?/C:/setup.exe", R::kDevicePath},
      {L"\\\\.\\pipe\\..\\UNC\\host\\x", R::kDevicePath},
      {L"\\\\?\\UNC\\server\\share\\setup.exe", R::kDevicePath},
      {L"\\\\server\\share\\setup.exe", R::kUnc},
      {L"\\\\server@SSL\\DavWWWRoot\\setup.exe", R::kUnc},
      {L"//server/share/setup.exe", R::kUnc},
      {L"C:\\dir\\setup.exe:hidden", R::kStream},
      {L"C:\\dir\\setup.exe::$DATA", R::kStream},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.path));
    EXPECT_EQ(actions_internal::windowsLaunchPathRefusal(c.path), c.refusal);
  }
}

TEST(LaunchRulesTest, FinalNamesBecomePlainDrivePaths) {
  const struct {
    std::wstring finalName;
    std::optional<std::wstring> plain;  // nothing: refused
  } cases[] = {
      {L"\\\\?\\C:\\Program Files\\app\\setup.exe", L"C:\\Program Files\\app\\setup.exe"},
      {L"\\\\?\\Z:\\work\\setup", L"Z:\\work\\setup"},
      // The file is on a server, or on a volume without a letter.
      {L"\\\\?\\UNC\\server\\share\\setup.exe", std::nullopt},
      {L"\\\\?\\Volume{6f9619ff-8b86-d011-b42d-00cf4fc964ff}\\setup.exe", std::nullopt},
      // Not what the system gives for VOLUME_NAME_DOS.
      {L"C:\\setup.exe", std::nullopt},
      {L"\\\\?\\C:setup.exe", std::nullopt},
      {L"\\\\?\\", std::nullopt},
      {L"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.finalName));
    std::wstring plain = L"untouched";
    EXPECT_EQ(actions_internal::plainPathOfFinalName(c.finalName, plain), c.plain.has_value());
    EXPECT_EQ(plain, c.plain.value_or(L"untouched"));
  }
}

TEST(LaunchRulesTest, VariablesThatLoadCodeAreNotPassedOn) {
  const Args environment = {
      L"=C:=C:\\dir",
      L"PATH=C:\\Windows",
      L"COR_ENABLE_PROFILING=1",
      L"COR_PROFILER={00000000-0000-0000-0000-000000000000}",
      L"cor_profiler_path=C:\\Users\\u\\p.dll",
      L"COR_PROFILER_PATH_64=C:\\Users\\u\\p64.dll",
      L"CORECLR_ENABLE_PROFILING=1",
      L"CORECLR_PROFILER_PATH=C:\\Users\\u\\p.dll",
      L"DOTNET_STARTUP_HOOKS=C:\\Users\\u\\hook.dll",
      L"DOTNET_ROOT=C:\\Users\\u\\runtime",
      L"COMPlus_JitName=C:\\Users\\u\\jit.dll",
      L"__COMPAT_LAYER=RunAsInvoker",
      L"__COMPAT_LAYERS=kept",
      L"CORE=kept",
      L"MY_COR_PROFILER=kept",
      L"TEMP=C:\\Temp",
  };
  EXPECT_EQ(actions_internal::launchEnvironment(environment),
            (Args{L"=C:=C:\\dir", L"PATH=C:\\Windows", L"__COMPAT_LAYERS=kept", L"CORE=kept",
                  L"MY_COR_PROFILER=kept", L"TEMP=C:\\Temp"}));
}

TEST(LaunchRulesTest, RequestStartsTheFinalPathByItselfInItsFolder) {
  actions_internal::CreateRequest request;
  ASSERT_TRUE(actions_internal::makeCreateRequest(
      L"C:\\Users\\u\\Downloads\\setup", {L"/quiet", L"a b"},
      {L"COR_ENABLE_PROFILING=1", L"PATH=C:\\Windows"}, request));
  // The name is not completed (".exe") nor searched for.
  EXPECT_EQ(request.application, L"C:\\Users\\u\\Downloads\\setup");
  EXPECT_EQ(request.commandLine, L"\"C:\\Users\\u\\Downloads\\setup\" /quiet a b ");
  EXPECT_EQ(request.folder, L"C:\\Users\\u\\Downloads");
  EXPECT_EQ(request.environment, Args{L"PATH=C:\\Windows"});
  EXPECT_TRUE(request.preferSystemDlls);
  ASSERT_TRUE(actions_internal::makeCreateRequest(L"C:\\setup.exe", {}, {}, request));
  EXPECT_EQ(request.folder, L"C:\\");
  EXPECT_FALSE(actions_internal::makeCreateRequest(L"", {}, {}, request));
}

// Where the system does not know the DLL search attribute (before Windows
// 10, Wine), the program starts without it, and the log says so once.
TEST(LaunchRulesTest, RefusedDllSearchPolicyIsDroppedOnceAndLogged) {
  constexpr uint32_t kRefusal = 50;  // the error the system gives for it
  const LogEntry kDropped = testing_support::warnEntry(
      L"Kestrel Helper: the system refused the DLL search policy for started programs (error "
      L"50); they start without it");
  const struct {
    const char* name;
    std::vector<uint32_t> errors;  // what each call gives; 0: started
    bool started;
    std::vector<bool> asked;  // whether each call asked for the attribute
    LogEntries logged;
  } cases[] = {
      {"taken", {0}, true, {true}, {}},
      {"refused", {kRefusal, 0}, true, {true, false}, {kDropped}},
      {"refused, then the start fails", {kRefusal, 2}, false, {true, false}, {kDropped}},
      {"another failure is not retried", {2}, false, {true}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    actions_internal::AttributeSupport support;
    std::vector<bool> asked;
    const auto create = [&](const actions_internal::CreateRequest& request, uint32_t& error) {
      asked.push_back(request.preferSystemDlls);
      error = c.errors.at(asked.size() - 1);
      return error == 0;
    };
    const auto refuses = [](uint32_t error) { return error == kRefusal; };
    actions_internal::CreateRequest request;
    ASSERT_TRUE(actions_internal::makeCreateRequest(L"C:\\setup.exe", {}, {}, request));
    LogCapture log;
    uint32_t error = 0;
    EXPECT_EQ(actions_internal::createWithFallback(request, support, create, refuses, error),
              c.started);
    EXPECT_EQ(error, c.started ? 0u : c.errors.back());
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(log.entries(), c.logged);
    // Once refused, later starts do not ask again, and log nothing more.
    asked.clear();
    LogCapture later;
    uint32_t again = 0;
    const auto succeed = [&](const actions_internal::CreateRequest& r, uint32_t&) {
      asked.push_back(r.preferSystemDlls);
      return true;
    };
    EXPECT_TRUE(actions_internal::createWithFallback(request, support, succeed, refuses, again));
    EXPECT_EQ(asked, std::vector<bool>{!support.refused});
    EXPECT_EQ(support.refused, c.logged == LogEntries{kDropped});
    EXPECT_EQ(later.entries(), LogEntries{});
  }
}

// ---------------------------------------------------------------------------

TEST_F(LaunchTest, PathFormsOtherThanFullyQualifiedLocalPathsAreRefused) {
  // Each form names the signed probe, or would on Windows; none may start
  // it. On Linux these are just names where no file is.
  const std::wstring probe = signedProbe(L"norvale");
  const std::wstring drive = probe.substr(0, 2);
  const struct {
    std::wstring path;
    std::wstring cause;
  } cases[] = {
      {L"sub\\" + programName(L"probe"), L"a relative path"},
      {drive + probe.substr(3), L"a path relative to a drive's current folder"},
      {probe.substr(2), L"a path without a drive"},
      {L"\\\\?\\" + probe, L"a device path"},
      {L"\\\\.\\" + probe, L"a device path"},
      {L"\\\\localhost\\" + probe.substr(0, 1) + L"$" + probe.substr(2), L"a network path"},
      {probe + L":stream", L"a path naming a file stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.path));
    LogCapture log;
    EXPECT_EQ(runAction(actionDocument(c.path, L"true", Args{L"--exit=7"})), kFail);
    const LogEntries expected = testing_support::kStartChecksWindowsPathForms
                                    ? pathFormRefusal(c.path, c.cause)
                                    : LogEntries{refused(c.path, L"not found"), kSignatureFailed};
    EXPECT_EQ(log.entries(), expected);
    EXPECT_FALSE(util::fileExists(argsFile()));
  }
}

// Windows starts the held file by its final path and logs it, and the
// requested path beside it when the two differ.
TEST_F(LaunchTest, StartIsLoggedWithTheFinalPathAndTheRequestedOne) {
  const std::wstring probe = signedProbe(L"norvale");
  const size_t slash = probe.find_last_of(util::kPathSeparator);
  ASSERT_NE(slash, std::wstring::npos);
  const std::wstring requested =
      probe.substr(0, slash + 1) + L"." + util::kPathSeparator + probe.substr(slash + 1);
  LogCapture log;
  EXPECT_EQ(runAction(actionDocument(requested, L"", Args{})), kSuccess);
  const LogEntries entries = log.entries();
  ASSERT_EQ(entries.size(), 1u);
  if (testing_support::kStartChecksWindowsPathForms) {
    const std::wstring started =
        L"Kestrel Helper: started " + probe + L" (requested as " + requested + L") as process ";
    EXPECT_EQ(entries[0].message.compare(0, started.size(), started), 0) << entries[0].message;
  }
}

TEST_F(LaunchTest, ExtensionlessSignedFileStartsItselfNotTheExeBesideIt) {
  // Windows completes a program name without an extension with ".exe" when
  // it looks the name up; the file checked must be the file started.
  ScopedTempDir folder;
  const std::wstring path = folder.file(L"setup");
  copyProgram(signedProbe(L"norvale"), path);
  std::filesystem::copy_file(std::filesystem::path(intruder()),
                             std::filesystem::path(folder.file(L"setup.exe")));
  const std::wstring mark = file(L"intruder-ran");
  testing_support::setEnvironment(kIntruderMarkVariable, mark);
  const std::wstring answer = summary(runAction(actionDocument(path, L"true", Args{L"--exit=7"})));
  EXPECT_TRUE(answer == withCode(L"Success", L"retCode", 7) || answer.rfind(L"Fail", 0) == 0)
      << testing::PrintToString(answer);
  EXPECT_FALSE(util::fileExists(mark));
}

TEST_F(LaunchTest, StartedProgramGetsNoCodeLoadingVariableNorTheDebugPrivilege) {
  const Args planted = {L"COR_ENABLE_PROFILING", L"COR_PROFILER", L"cor_profiler_path",
                        L"DOTNET_STARTUP_HOOKS", L"__COMPAT_LAYER"};
  for (const std::wstring& name : planted)
    testing_support::setEnvironment(name, L"planted");
  testing_support::setEnvironment(L"KESTREL_KEPT", L"kept");

  // While the helper holds the privilege (for a client check), a program it
  // started would inherit it enabled: the probe's report can show it.
  const std::wstring held = file(L"privileges-held.txt");
  {
    ScopedDebugPrivilege debug;
    ASSERT_TRUE(debug.enabled());
    EXPECT_EQ(summary(runAction(actionDocument(signedProbe(L"norvale"), L"true",
                                               Args{L"--privileges-file=" + held}))),
              withCode(L"Success", L"retCode", 0));
  }
  const std::wstring privileges = file(L"privileges.txt");
  const std::wstring environment = file(L"environment.txt");
  EXPECT_EQ(summary(runAction(actionDocument(
                signedProbe(L"norvale"), L"true",
                Args{L"--privileges-file=" + privileges, L"--env-file=" + environment}))),
            withCode(L"Success", L"retCode", 0));
  for (const std::wstring& name : planted)
    testing_support::setEnvironment(name, L"");
  testing_support::setEnvironment(L"KESTREL_KEPT", L"");

  const auto holdsDebug = [](const std::optional<std::vector<std::string>>& lines) {
    return lines && std::find(lines->begin(), lines->end(), "SeDebugPrivilege") != lines->end();
  };
  EXPECT_EQ(holdsDebug(probeLines(held, false)), testing_support::kStartChecksWindowsPathForms);
  EXPECT_FALSE(holdsDebug(probeLines(privileges, false)));

  std::optional<std::vector<std::string>> entries = probeLines(environment);
  ASSERT_TRUE(entries);
  std::vector<std::string> passed;
  for (const std::string& entry : *entries) {
    for (const std::wstring& name : planted) {
      const std::string prefix = utf8({name + L"="}).front();
      if (entry.compare(0, prefix.size(), prefix) == 0)
        passed.push_back(entry);
    }
  }
  EXPECT_EQ(passed.empty(), testing_support::kStartFiltersEnvironment)
      << testing::PrintToString(passed);
  EXPECT_NE(std::find(entries->begin(), entries->end(), "KESTREL_KEPT=kept"), entries->end());
}

// The attacker's second process for the test below: swaps the folder that
// holds the signed program with one that holds an unsigned program of the
// same name, by three renames, until the stop file appears. Renames that
// fail (the folder is held) are tried again.
int swapFoldersChild(const std::vector<std::wstring>& args) {
  if (args.size() != 5)
    return 2;
  const std::filesystem::path folder(args[0]);
  const std::filesystem::path spare(args[1]);
  const std::filesystem::path parked(args[2]);
  uint64_t swaps = 0;
  while (!util::fileExists(args[3])) {
    std::error_code error;
    std::filesystem::rename(folder, parked, error);
    if (error)
      continue;
    std::filesystem::rename(spare, folder, error);
    while (error && !util::fileExists(args[3])) {
      error.clear();
      std::filesystem::rename(parked, folder, error);  // put it back
    }
    if (error)
      break;
    while (!util::fileExists(args[3])) {
      std::filesystem::rename(parked, spare, error);
      if (!error)
        break;
      error.clear();
    }
    if (++swaps == 1)
      testing_support::writeFileBytes(args[4], "");
  }
  return swaps > 0 ? 0 : 1;
}
KESTREL_TEST_CHILD(swap_folders, swapFoldersChild);

TEST_F(LaunchTest, FolderSwappedDuringTheRequestsNeverStartsTheUnsigned) {
  // The name of the program's folder is given to a folder with an unsigned
  // program of the same name, and back, while the helper is asked to start
  // the program: the program started is the file that was checked, or
  // none.
  ScopedTempDir root;
  const std::wstring folder = root.file(L"app");
  const std::wstring spare = root.file(L"spare");
  ASSERT_EQ(util::createDirectoryTree(folder), 0);
  ASSERT_EQ(util::createDirectoryTree(spare), 0);
  // Windows starts by name, and relies on the system to keep the folders of
  // the held program in place; Linux starts the held file itself.
  if (actions_test::kLockKeepsNameBound && testing_support::heldFolderCanBeRenamed(folder))
    GTEST_SKIP() << "this system renames a folder that is held open without delete sharing "
                    "(Wine does; Windows does not)";
  const std::wstring name = programName(L"setup");
  copyProgram(signedProbe(L"norvale"), inFolder(folder, name));
  std::filesystem::copy_file(std::filesystem::path(intruder()),
                             std::filesystem::path(inFolder(spare, name)));
  const std::wstring mark = file(L"intruder-ran");
  testing_support::setEnvironment(kIntruderMarkVariable, mark);
  const std::wstring stop = root.file(L"stop");
  const std::wstring ready = root.file(L"ready");

  testing_support::ChildProcess swapper(
      util::ownProgramPath(),
      testing_support::childArgs("swap_folders",
                                 {folder, spare, root.file(L"parked"), stop, ready}),
      {});
  ASSERT_TRUE(swapper.started());
  ASSERT_TRUE(pollUntil([&] { return util::fileExists(ready); }));

  const std::wstring started = withCode(L"Success", L"retCode", 7);
  std::map<std::wstring, int> answers;
  for (int i = 0; i < 150; ++i) {
    ++answers[summary(
        runAction(actionDocument(inFolder(folder, name), L"true", Args{L"--exit=7"})))];
  }
  testing_support::writeFileBytes(stop, "");
  testing_support::ChildResult swapped = swapper.wait(30000);

  EXPECT_TRUE(swapped.started && !swapped.timedOut && swapped.exitCode == 0);
  EXPECT_FALSE(util::fileExists(mark));
  for (const auto& answer : answers) {
    EXPECT_TRUE(answer.first == started || answer.first.rfind(L"Fail", 0) == 0)
        << testing::PrintToString(answer.first) << " answered " << answer.second << " times";
  }
}

// The attacker's second process for the test below: points the link at the
// folder of the unsigned program and at that of the signed one in turn.
int swapLinkChild(const std::vector<std::wstring>& args) {
  if (args.size() != 5)
    return 2;
  const std::wstring& link = args[0];
  uint64_t swaps = 0;
  while (!util::fileExists(args[3])) {
    if (!testing_support::replaceDirectoryLink(link, args[swaps % 2 == 0 ? 2 : 1]))
      continue;
    if (++swaps == 1)
      testing_support::writeFileBytes(args[4], "");
  }
  return swaps > 0 ? 0 : 1;
}
KESTREL_TEST_CHILD(swap_link, swapLinkChild);

TEST_F(LaunchTest, LinkOnThePathSwappedDuringTheRequestsNeverStartsTheUnsigned) {
  // A directory link on the program's path points at a folder with the
  // signed program and at one with an unsigned program of the same name in
  // turn: the program started is the file that was checked, or none.
  ScopedTempDir folder;
  const std::wstring signedFolder = folder.file(L"signed");
  const std::wstring unsignedFolder = folder.file(L"unsigned");
  ASSERT_EQ(util::createDirectoryTree(signedFolder), 0);
  ASSERT_EQ(util::createDirectoryTree(unsignedFolder), 0);
  const std::wstring name = programName(L"setup");
  copyProgram(signedProbe(L"norvale"), inFolder(signedFolder, name));
  std::filesystem::copy_file(std::filesystem::path(intruder()),
                             std::filesystem::path(inFolder(unsignedFolder, name)));
  const std::wstring link = folder.file(L"current");
  if (!testing_support::replaceDirectoryLink(link, signedFolder) ||
      !util::fileExists(inFolder(link, name)))
    GTEST_SKIP() << "this system makes no directory links (Wine reports success and makes none)";
  const std::wstring mark = file(L"intruder-ran");
  testing_support::setEnvironment(kIntruderMarkVariable, mark);
  const std::wstring stop = folder.file(L"stop");
  const std::wstring ready = folder.file(L"ready");

  testing_support::ChildProcess swapper(
      util::ownProgramPath(),
      testing_support::childArgs("swap_link", {link, signedFolder, unsignedFolder, stop, ready}),
      {});
  ASSERT_TRUE(swapper.started());
  ASSERT_TRUE(pollUntil([&] { return util::fileExists(ready); }));

  const std::wstring started = withCode(L"Success", L"retCode", 7);
  std::map<std::wstring, int> answers;
  for (int i = 0; i < 100; ++i) {
    ++answers[summary(runAction(actionDocument(inFolder(link, name), L"true", Args{L"--exit=7"})))];
  }
  testing_support::writeFileBytes(stop, "");
  testing_support::ChildResult swapped = swapper.wait(30000);

  EXPECT_TRUE(swapped.started && !swapped.timedOut && swapped.exitCode == 0);
  EXPECT_FALSE(util::fileExists(mark));
  for (const auto& answer : answers) {
    EXPECT_TRUE(answer.first == started || answer.first.rfind(L"Fail", 0) == 0)
        << testing::PrintToString(answer.first) << " answered " << answer.second << " times";
  }
}

TEST(ExecutableLockTest, HoldsTheFileItOpenedUntilReleased) {
  ScopedTempDir folder;
  const std::wstring path = folder.file(L"program");
  const std::wstring renamed = folder.file(L"renamed");
  const std::wstring replacement = folder.file(L"replacement");
  testing_support::writeFileBytes(path, "program bytes");
  testing_support::writeFileBytes(replacement, "other bytes");

  ExecutableLock lock = lockExecutableForLaunch(path);
  EXPECT_TRUE(lock.held());
  EXPECT_EQ(lock.error(), 0u);
  // Nobody can rewrite the held file. Windows also keeps renames and
  // replacements out; Linux cannot, but the lock reads the file it opened
  // whatever happens to the name.
  const bool changeable = !actions_test::kLockKeepsNameBound;
  EXPECT_FALSE(actions_test::canOpenForWriting(path));
  EXPECT_EQ(actions_test::moveFile(path, renamed), changeable);
  if (changeable) {
    EXPECT_FALSE(actions_test::canOpenForWriting(renamed));
  }
  EXPECT_EQ(actions_test::moveFile(replacement, path), changeable);
  EXPECT_EQ(testing_support::readFileBytes(path), changeable ? "other bytes" : "program bytes");
  EXPECT_EQ(actions_test::readOpenFile(lock.file()), "program bytes");

  ExecutableLock moved = std::move(lock);
  EXPECT_TRUE(moved.held());
  EXPECT_EQ(actions_test::readOpenFile(moved.file()), "program bytes");
  EXPECT_EQ(actions_test::canOpenForWriting(path), changeable);

  moved.release();
  EXPECT_FALSE(moved.held());
  EXPECT_TRUE(actions_test::canOpenForWriting(path));
  EXPECT_TRUE(actions_test::moveFile(path, folder.file(L"renamed-after")));

  ExecutableLock missing = lockExecutableForLaunch(folder.file(L"never-made"));
  EXPECT_FALSE(missing.held());
  EXPECT_EQ(missing.error(), kFileNotFound);
}

// A file someone has open for writing could change after the check
// whatever the lock does, so it is not held at all.
TEST(ExecutableLockTest, FileOpenForWritingElsewhereIsNotHeld) {
  ScopedTempDir folder;
  const std::wstring path = folder.file(L"program");
  testing_support::writeFileBytes(path, "program bytes");
  actions_test::WritingFile writer(path);
  ASSERT_TRUE(writer.valid());
  ExecutableLock lock = lockExecutableForLaunch(path);
  EXPECT_FALSE(lock.held());
  EXPECT_NE(lock.error(), 0u);
}

}  // namespace
