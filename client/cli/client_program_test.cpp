// The whole kestrel-client program, with the system's launcher where it
// matters.
#include "client/cli/client_test_support.h"

namespace kestrel_client {
namespace {

// ---------------------------------------------------------------------------
// The whole program, with the system's launcher where it matters.

using ClientProgram = testing_support::ComTest;

// --help prints exactly helpText on stdout and exits 0; an unknown option exits 2, with the reason
// and the hint on stderr only.
TEST_F(ClientProgram, HelpUsageAndDefaults) {
  std::ostringstream out;
  std::ostringstream err;
  EXPECT_EQ(0, runClientCli({L"--help"}, out, err));
  EXPECT_EQ(helpText(), out.str());
  EXPECT_EQ("", err.str());

  // Only stdout is reset here; stderr is still empty after the --help run, so the check above saw
  // the --bogus message alone.
  out.str("");
  EXPECT_EQ(2, runClientCli({L"--bogus"}, out, err));
  EXPECT_TRUE(contains(err.str(), "unknown option '--bogus'\nTry 'kestrel-client --help'."));
  EXPECT_EQ("", out.str());

  // Without --helper the helper next to the program is started, and a
  // relative program path reaches the helper made absolute.
  auto record = std::make_shared<HelperRecord>();
  err.str("");
  // With no --wait the action is built with wait false; the blank in 'a b' only draws a warning,
  // and the argument is still sent as one word.
  const int status =
      runClientCli({L"--reply-timeout=1000", L"--exit-timeout=1000", L"run", L"prog", L"a b"}, out,
                   err, scriptedLauncher(Behaviour::kServe, {kSuccess}, record));
  EXPECT_EQ(0, status) << out.str() << err.str();
  // The launcher must be given the test binary's folder joined with kDefaultHelperFileName.
  EXPECT_EQ(testing_support::binaryFolder() + kDefaultHelperFileName, record->launch.helperPath);
  ASSERT_EQ(1u, record->actions.size());
  EXPECT_EQ(buildActionDocument({absolutePath(L"prog"), {L"a b"}, false}), record->actions[0]);
  EXPECT_TRUE(contains(err.str(), "warning: action 1: the argument 'a b' holds a blank"));
}

TEST_F(ClientProgram, StartsTheHelperForReal) {
  // These cases use the system's launcher and a real probe program, so they check a real process
  // start and exit.
  const std::wstring probe = testing_support::builtProgram(L"kestrel-probe");
  const struct {
    const char* name;
    Args args;
    int status;
    std::string err;
  } cases[] = {
      // The probe takes --pipename= for an argument it only records and ends.
      {"a program that ends at once",
       {L"--helper=" + probe, L"--connect-timeout=20000"},
       5,
       "the helper ended with exit code 0 before it connected to the pipes"},
      {"no such program",
       {L"--helper=" + probe + L"-missing"},
       4,
       "could not start the helper " + utf8(probe) + "-missing: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream out;
    std::ostringstream err;
    const auto started = std::chrono::steady_clock::now();
    // Status 5 means the helper ended before it connected, and 4 means it could not be started;
    // either way stderr names the cause and carries an exit status line.
    EXPECT_EQ(c.status, runClientCli(c.args, out, err));
    EXPECT_TRUE(contains(err.str(), c.err)) << err.str();
    EXPECT_TRUE(contains(err.str(), "exit status " + std::to_string(c.status) + ": "));
    // Noticed when it happens, not at the end of the connect time.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
  }
}

// With --json or --quiet the helper's standard output, which the programs
// it starts inherit, is the client's standard error: stdout holds exactly
// the JSON events, or nothing. In text mode it stays the client's stdout.
// The greeter stands in for a helper that prints (and ends unconnected).
TEST_F(ClientProgram, MachineReadableOutputKeepsTheHelpersOutputOffStdout) {
  const std::wstring greeter = testing_support::builtProgram(L"kestrel-demo-greeter");
  const std::string greeting = "kestrel-demo-greeter: hello from the program the helper started";
  const struct {
    const wchar_t* mode;
    OutputMode output;
  } cases[] = {
      {L"--json", OutputMode::kJson},
      {L"--quiet", OutputMode::kQuiet},
      {L"--verbose", OutputMode::kText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(utf8(c.mode));
    // In each mode the greeter is the helper. It prints its greeting and never connects, so every
    // run ends with kHelperNotConnected.
    const Args args = {c.mode, L"--helper=" + greeter, L"--connect-timeout=20000"};
    int status = 0;
    // runClientCli is given std::cout and std::cerr here, and printed collects what reached them,
    // the greeter's output included, up to end().
    StdOutputCapture printed;
    status = runClientCli(args, std::cout, std::cerr);
    printed.end();
    EXPECT_EQ(static_cast<int>(ExitStatus::kHelperNotConnected), status) << printed.err();
    // Only text mode leaves the greeting on stdout; in the other two modes it must be on stderr
    // and not on stdout.
    const bool onStdout = c.output == OutputMode::kText;
    EXPECT_EQ(onStdout, contains(printed.out(), greeting)) << printed.out();
    EXPECT_EQ(!onStdout, contains(printed.err(), greeting)) << printed.err();
    if (c.output == OutputMode::kQuiet) {
      EXPECT_EQ("", printed.out());
    }
    if (c.output != OutputMode::kJson)
      continue;
    // Every line is one JSON event, and the end event is the last.
    const std::vector<JsonFields> events = jsonEvents(printed.out());
    ASSERT_FALSE(events.empty());
    // The first member of each event is its kind, so the first value of the last event must be
    // end.
    EXPECT_EQ(jText("end"), events.back()[0].second);
  }
}

TEST_F(ClientProgram, HelperProcessReportsItsExitCode) {
  const std::wstring probe = testing_support::builtProgram(L"kestrel-probe");
  std::string error;
  // The probe only records its pipe name and then ends, so "unused" serves as the name; id() must
  // give a nonzero process id.
  std::unique_ptr<HelperProcess> helper = startHelperProcess({probe, L"unused", false}, error);
  ASSERT_TRUE(helper) << error;
  EXPECT_NE(0u, helper->id());
  // exitCode starts at 99, so the check proves that waitForExit wrote the 0.
  uint32_t exitCode = 99;
  ASSERT_TRUE(helper->waitForExit(20000, exitCode));
  EXPECT_EQ(0u, exitCode);
  // Once reaped, asking again gives the same answer and killing is harmless.
  exitCode = 99;
  EXPECT_TRUE(helper->waitForExit(0, exitCode));
  EXPECT_EQ(0u, exitCode);
  helper->kill();
}

// The options every scripted run of the whole program takes.
Args scriptedRun(Args options, Args actions) {
  // A fixed helper path and short timeouts. The options and then the actions follow in that order,
  // so a case's own options always come before its run words.
  Args args = {L"--helper=/opt/kestrel/helper", L"--connect-timeout=2000", L"--reply-timeout=1000",
               L"--wait-timeout=1000", L"--exit-timeout=1000"};
  args.insert(args.end(), options.begin(), options.end());
  args.insert(args.end(), actions.begin(), actions.end());
  return args;
}

// With eightBits true, each code outside 0 to 255 becomes 255 (256, 300 and -1 alike). Otherwise
// the value is kept as a signed 32-bit int, so 4294967295 becomes -1 and 3221225477 becomes the
// int form of 0xC0000005.
TEST(ClientExitStatus, PassesOnAProgramsExitCodeAsTheSystemAllows) {
  const struct {
    long long retCode;
    int eightBits;
    int thirtyTwoBits;
  } cases[] = {
      {0, 0, 0},
      {7, 7, 7},
      {255, 255, 255},
      {256, 255, 256},
      {300, 255, 300},
      {-1, 255, -1},
      {2147483647, 255, 2147483647},
      {-2147483647 - 1, 255, -2147483647 - 1},
      // The unsigned form of -1, as a helper might write it.
      {4294967295LL, 255, -1},
      {3221225477LL, 255, static_cast<int>(0xC0000005u)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.retCode);
    EXPECT_EQ(c.eightBits, programExitStatus(c.retCode, true));
    EXPECT_EQ(c.thirtyTwoBits, programExitStatus(c.retCode, false));
  }
}

TEST(ClientExitStatus, ReadsCodesAsTheHelperWritesThem) {
  const struct {
    const wchar_t* text;
    bool read;
    long long value;
  } cases[] = {
      {L"0", true, 0},
      {L"42", true, 42},
      {L"-1", true, -1},
      {L"007", true, 7},
      {L"4294967295", true, 4294967295LL},
      {L"999999999999999999", true, 999999999999999999LL},
      {L"1000000000000000000", false, 0},
      {L"", false, 0},
      {L"-", false, 0},
      {L"+1", false, 0},
      {L" 1", false, 0},
      {L"1 ", false, 0},
      {L"0x10", false, 0},
      {L"--1", false, 0},
  };
  // Accepted: an optional minus then digits, leading zeros allowed, so 007 gives 7;
  // 999999999999999999 is read but 1000000000000000000 is refused. A plus, spaces, hex, a lone or
  // double minus and empty text are refused too, and a refusal leaves value at -99.
  for (const auto& c : cases) {
    SCOPED_TRACE(utf8(c.text));
    long long value = -99;
    EXPECT_EQ(c.read, readDecimalCode(c.text, value));
    EXPECT_EQ(c.read ? c.value : -99, value);
  }
}

// An errCode is shown with the system's own text for it: one line, without
// a final period; none for a code that is no number or out of range.
TEST(ClientExitStatus, ErrorCodesGetTheSystemsMessage) {
  for (const wchar_t* known : {L"2", L"5", L"13"}) {
    SCOPED_TRACE(utf8(known));
    const std::string message = errorMessageOf(known);
    ASSERT_FALSE(message.empty());
    EXPECT_EQ(std::string::npos, message.find_first_of("\r\n")) << message;
    EXPECT_NE('.', message.back()) << message;
    // The unknown code 1234567 must not get the text of code 2.
    EXPECT_NE(errorMessageOf(L"2"), errorMessageOf(L"1234567")) << message;
  }
  // There is no text for an empty code, a hex code or an eleven-digit code.
  for (const wchar_t* none : {L"", L"0x10", L"99999999999"})
    EXPECT_EQ("", errorMessageOf(none)) << utf8(none);
  ActionOutput failed;
  failed.result = L"Fail";
  failed.hasErrCode = true;
  failed.errCode = L"2";
  // describeOutput puts the system's text in parentheses after the errCode.
  EXPECT_EQ("result=Fail errCode=2 (" + errorMessageOf(L"2") + ")", describeOutput(failed));
}

TEST_F(ClientProgram, ExitsWithTheLastWaitedProgramsCodeWhenAsked) {
  const Args waited = {L"run", L"/opt/probe", L"--wait"};
  const Args started = {L"run", L"/opt/probe"};
  const Args separator = {L";"};
  auto join = [](std::vector<Args> parts) {
    Args all;
    for (const Args& part : parts)
      all.insert(all.end(), part.begin(), part.end());
    return all;
  };
  auto ret = [](const wchar_t* code) {
    return L"<output><result>Success</result><retCode>" + std::wstring(code) +
           L"</retCode></output>";
  };
  // Whether the platform keeps only eight bits of a status decides the expected status and
  // description for the codes outside 0 to 255.
  const bool eightBits = kEightBitExitStatus;
  // Only waited runs carry a program code. The last waited action decides, so 9 comes from action
  // 2 and the started third action does not count. A Fail answer keeps status 10 even after a good
  // code. A waited answer whose retCode is missing or is no number counts as a broken channel, 11.
  const struct {
    const char* name;
    Args options;
    Args actions;
    std::vector<std::wstring> answers;
    int status;
    const char* endName;
    std::string endDescription;  // must be in the end event's description
  } cases[] = {
      {"exit code 0",
       {L"--exit-with-program"},
       waited,
       {ret(L"0")},
       0,
       "programExitCode",
       "the exit code of the program of action 1"},
      {"exit code 7",
       {L"--exit-with-program"},
       waited,
       {ret(L"7")},
       7,
       "programExitCode",
       "the exit code of the program of action 1"},
      {"exit code 255",
       {L"--exit-with-program"},
       waited,
       {ret(L"255")},
       255,
       "programExitCode",
       "the exit code of the program of action 1"},
      {"exit code 300",
       {L"--exit-with-program"},
       waited,
       {ret(L"300")},
       eightBits ? 255 : 300,
       "programExitCode",
       eightBits ? "(retCode 300)" : "of action 1"},
      {"exit code -1",
       {L"--exit-with-program"},
       waited,
       {ret(L"-1")},
       eightBits ? 255 : -1,
       "programExitCode",
       eightBits ? "(retCode -1)" : "of action 1"},
      {"the last waited action counts",
       {L"--exit-with-program"},
       join({waited, separator, waited, separator, started}),
       {ret(L"7"), ret(L"9"), kSuccess},
       9,
       "programExitCode",
       "the exit code of the program of action 2"},
      {"no waited action keeps 0",
       {L"--exit-with-program"},
       started,
       {kSuccess},
       0,
       "ok",
       describeExitStatus(ExitStatus::kOk)},
      {"no action keeps 0",
       {L"--exit-with-program"},
       {},
       {},
       0,
       "ok",
       describeExitStatus(ExitStatus::kOk)},
      {"a Fail keeps the client's status",
       {L"--exit-with-program"},
       join({waited, separator, waited}),
       {ret(L"7"), kFailErr2},
       10,
       "actionFailed",
       describeExitStatus(ExitStatus::kActionFailed)},
      {"a waited answer without retCode",
       {L"--exit-with-program"},
       waited,
       {kSuccess},
       11,
       "channelBroken",
       describeExitStatus(ExitStatus::kChannelBroken)},
      {"a retCode that is no number",
       {L"--exit-with-program"},
       waited,
       {ret(L"seven")},
       11,
       "channelBroken",
       describeExitStatus(ExitStatus::kChannelBroken)},
      {"without the option the code is only shown",
       {},
       waited,
       {ret(L"7")},
       0,
       "ok",
       describeExitStatus(ExitStatus::kOk)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = std::make_shared<HelperRecord>();
    Args options = c.options;
    // --json is added to every case so that the end event can be read from stdout.
    options.push_back(L"--json");
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(c.status, runClientCli(scriptedRun(options, c.actions), out, err,
                                     scriptedLauncher(Behaviour::kServe, c.answers, record)))
        << out.str() << err.str();
    const std::vector<JsonFields> events = jsonEvents(out.str());
    ASSERT_FALSE(events.empty());
    const JsonFields& end = events.back();
    // The end event has exactly four members: its kind, status, name and a description.
    ASSERT_EQ(4u, end.size()) << out.str();
    EXPECT_EQ(jText("end"), end[0].second);
    EXPECT_EQ(std::make_pair(std::string("status"), jNumber(c.status)), end[1]);
    EXPECT_EQ(std::make_pair(std::string("name"), jText(c.endName)), end[2]);
    EXPECT_TRUE(contains(end[3].second.text, c.endDescription)) << end[3].second.text;
    // The client's own failures say so on stderr; a program's code is no
    // failure of the client's.
    const bool ownFailure = c.status != 0 && std::string(c.endName) != "programExitCode";
    EXPECT_EQ(ownFailure, contains(err.str(), "exit status " + std::to_string(c.status) + ": "))
        << err.str();
    // Both status 11 rows fail on action 1's retCode, so they share this error line.
    if (c.status == 11) {
      EXPECT_TRUE(contains(err.str(), "error: the answer to action 1 has no readable retCode"))
          << err.str();
    }
  }
}

TEST_F(ClientProgram, QuietAndJsonOnTheWholeProgram) {
  const struct {
    const char* name;
    Args options;
    std::wstring answer;
    int status;
    bool jsonOut;                  // stdout is JSON lines; otherwise it is empty
    std::vector<std::string> err;  // each in stderr
    std::vector<std::string> notErr;
  } cases[] = {
      {"quiet: no warnings, nothing on stdout", {L"-q"}, kSuccess, 0, false, {}, {"warning"}},
      {"quiet: errors and the status still on stderr",
       {L"--quiet"},
       kFailErr2,
       10,
       false,
       {"error: action 1 was answered Fail", "exit status 10: "},
       {"warning"}},
      {"json: warnings on stderr as text",
       {L"--json"},
       kSuccess,
       0,
       true,
       {"kestrel-client: warning: action 1: the argument 'a b' holds a blank"},
       {}},
  };
  // Each case runs one action whose argument holds a blank, so a warning is due: quiet drops it,
  // and JSON sends it to stderr as text. Stdout holds only JSON lines, or nothing at all.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = std::make_shared<HelperRecord>();
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(c.status, runClientCli(scriptedRun(c.options, {L"run", L"/opt/probe", L"a b"}), out,
                                     err, scriptedLauncher(Behaviour::kServe, {c.answer}, record)));
    if (c.jsonOut) {
      const std::vector<JsonFields> events = jsonEvents(out.str());
      ASSERT_FALSE(events.empty());
      // In JSON mode the first event is connected and the last is end.
      EXPECT_EQ(jText("connected"), events.front()[0].second);
      EXPECT_EQ(jText("end"), events.back()[0].second);
    } else {
      EXPECT_EQ("", out.str());
    }
    for (const std::string& part : c.err)
      EXPECT_TRUE(contains(err.str(), part)) << part << "\n--- stderr:\n" << err.str();
    for (const std::string& part : c.notErr)
      EXPECT_FALSE(contains(err.str(), part)) << part << "\n--- stderr:\n" << err.str();
    // A case that expects nothing on stderr requires stderr to be empty.
    if (c.err.empty()) {
      EXPECT_EQ("", err.str());
    }
    // The action reaches the helper exactly once in every mode, the Fail case included.
    EXPECT_EQ(1u, record->actions.size());
  }
}

// Usage errors stay plain text even with --json: the reason, then the hint, two lines in all,
// nothing on stdout, and no helper started. 'log' after an option is refused as a stray word.
TEST_F(ClientProgram, BadCombinationsAreBadUsageWithoutJson) {
  const struct {
    Args args;
    const char* reason;
  } cases[] = {
      {{L"--json", L"--quiet", L"run", L"/p"}, "--quiet and --json do not go together"},
      {{L"-q", L"-v"}, "--quiet and --verbose do not go together"},
      {{L"--json", L"log"}, "expected an option or 'run', got 'log'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    auto record = std::make_shared<HelperRecord>();
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(2, runClientCli(c.args, out, err, scriptedLauncher(Behaviour::kServe, {}, record)));
    // find returns 0 only when stderr begins with the program name and the reason.
    EXPECT_EQ(0u, err.str().find("kestrel-client: " + std::string(c.reason))) << err.str();
    EXPECT_EQ(2u, linesOf(err.str()).size()) << err.str();
    EXPECT_TRUE(contains(err.str(), "\nTry 'kestrel-client --help'.\n")) << err.str();
    EXPECT_EQ("", out.str());
    EXPECT_FALSE(record->launched);
  }
}

TEST_F(ClientProgram, PrintsItsVersion) {
  // The version must start with a digit.
  const std::string version = clientVersion();
  ASSERT_FALSE(version.empty());
  EXPECT_TRUE(version[0] >= '0' && version[0] <= '9') << version;
  // --version wins over --json, which does not turn the output into JSON, and over a following
  // run; each of these prints one plain line and starts no helper.
  for (const Args& args :
       {Args{L"--version"}, Args{L"--json", L"--version"}, Args{L"--version", L"run", L"/p"}}) {
    SCOPED_TRACE(utf8(args[0]));
    auto record = std::make_shared<HelperRecord>();
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(0, runClientCli(args, out, err, scriptedLauncher(Behaviour::kServe, {}, record)));
    EXPECT_EQ("kestrel-client " + version + "\n", out.str());
    EXPECT_EQ("", err.str());
    EXPECT_FALSE(record->launched);
  }
}

// The client's run must match a direct runLogCommand call exactly, in status, stdout and stderr.
// The unknown log option shows that the words after log are not checked by the client's own option
// parser.
TEST_F(ClientProgram, HandsTheLogCommandItsWords) {
  const Args words = {L"--no-such-log-option", L"x"};
  std::ostringstream directOut;
  std::ostringstream directErr;
  const int direct = runLogCommand(words, directOut, directErr);

  Args args = {L"log"};
  args.insert(args.end(), words.begin(), words.end());
  auto record = std::make_shared<HelperRecord>();
  std::ostringstream out;
  std::ostringstream err;
  EXPECT_EQ(direct, runClientCli(args, out, err, scriptedLauncher(Behaviour::kServe, {}, record)));
  EXPECT_EQ(directOut.str(), out.str());
  EXPECT_EQ(directErr.str(), err.str());
  EXPECT_FALSE(record->launched);
}

}  // namespace
}  // namespace kestrel_client
