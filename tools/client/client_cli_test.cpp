// kestrel-client's own logic: the command line, the documents it builds and
// reads, who the pipes admit, and how each way a session can end maps to an
// exit status. The session runs against a scripted helper: a thread of this
// process that speaks through the helper's real channel (CommBridgeImpl) on
// real pipes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ipc/comm_bridge.h"
#include "util/process_info.h"
#include "ipc/ipc_packet.h"
#include "ipc/pipe_transport.h"
#include "tests/support/com_test.h"
#include "tests/support/fixtures.h"
#include "tests/support/test_support.h"
#include "tools/client/client_channel.h"
#include "tools/client/client_cli.h"
#include "tools/client/client_cli_test_platform.h"
#include "tools/client/client_documents.h"
#include "tools/client/client_session.h"
#include "tools/client/client_system.h"
#include "trust/auth_token.h"
#include "util/text.h"
#include "xml/xml_document.h"

namespace kestrel_client {

bool operator==(const RunAction& a, const RunAction& b) {
  return a.path == b.path && a.args == b.args && a.wait == b.wait;
}

void PrintTo(const RunAction& action, std::ostream* os) {
  std::string path;
  util::toUtf8(action.path, path);
  *os << "{" << path << ", " << action.args.size() << " args, wait " << action.wait << "}";
}

namespace {

using Args = std::vector<std::wstring>;

std::string utf8(const std::wstring& text) {
  std::string out;
  util::toUtf8(text, out);
  return out;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// ---------------------------------------------------------------------------
// The command line.

struct ParseCase {
  const char* name;
  Args args;
  bool help;
  std::vector<RunAction> actions;
};

TEST(ClientCommandLine, ReadsActionsAndTheirWaitFlag) {
  const ParseCase cases[] = {
      {"no arguments", {}, false, {}},
      {"help", {L"--help"}, true, {}},
      {"short help after an option", {L"--elevate", L"-h", L"--bogus"}, true, {}},
      {"program alone", {L"run", L"/p"}, false, {{L"/p", {}, false}}},
      {"wait right after run", {L"run", L"--wait", L"/p", L"a"}, false, {{L"/p", {L"a"}, true}}},
      {"wait as the last word", {L"run", L"/p", L"a", L"--wait"}, false, {{L"/p", {L"a"}, true}}},
      {"wait in the middle is an argument",
       {L"run", L"/p", L"--wait", L"b"},
       false,
       {{L"/p", {L"--wait", L"b"}, false}}},
      {"options after run go to the program",
       {L"run", L"/p", L"--help", L"-v", L"--helper=x"},
       false,
       {{L"/p", {L"--help", L"-v", L"--helper=x"}, false}}},
      {"the word run inside an action is an argument",
       {L"run", L"/p", L"run", L"x"},
       false,
       {{L"/p", {L"run", L"x"}, false}}},
      {"arguments are kept verbatim",
       {L"run", L"/p", L"a b", L"<&>", L"", L"\u00e9\u20ac"},
       false,
       {{L"/p", {L"a b", L"<&>", L"", L"\u00e9\u20ac"}, false}}},
      {"actions separated by ;",
       {L"-v", L"run", L"/p", L"x", L";", L"run", L"--wait", L"/q", L";", L"run", L"r", L"--wait"},
       false,
       {{L"/p", {L"x"}, false}, {L"/q", {}, true}, {L"r", {}, true}}},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    CliCommand command;
    std::string error;
    ASSERT_TRUE(parseCommandLine(c.args, command, error)) << error;
    EXPECT_EQ(c.help, command.help);
    if (!c.help) {
      EXPECT_EQ(c.actions, command.options.actions);
    }
  }
}

TEST(ClientCommandLine, ReadsOptions) {
  CliCommand command;
  std::string error;
  ASSERT_TRUE(parseCommandLine(
      {L"--helper=/opt/h", L"--elevate", L"--pipename=P1", L"--connect-timeout=1",
       L"--reply-timeout=22", L"--wait-timeout=333", L"--exit-timeout=2147483647", L"-v"},
      command, error))
      << error;
  const SessionOptions& o = command.options;
  EXPECT_EQ(L"/opt/h", o.helperPath);
  EXPECT_TRUE(o.elevate);
  EXPECT_EQ(L"P1", o.pipeName);
  EXPECT_EQ(1, o.connectTimeoutMs);
  EXPECT_EQ(22, o.replyTimeoutMs);
  EXPECT_EQ(333, o.waitTimeoutMs);
  EXPECT_EQ(2147483647, o.exitTimeoutMs);
  EXPECT_TRUE(o.verbose);
  EXPECT_TRUE(o.actions.empty());

  ASSERT_TRUE(parseCommandLine({}, command, error));
  EXPECT_EQ(L"", command.options.helperPath);
  EXPECT_FALSE(command.options.elevate);
  EXPECT_FALSE(command.options.verbose);
  EXPECT_EQ(kDefaultConnectTimeoutMs, command.options.connectTimeoutMs);
  EXPECT_EQ(kDefaultReplyTimeoutMs, command.options.replyTimeoutMs);
  EXPECT_EQ(kDefaultWaitTimeoutMs, command.options.waitTimeoutMs);
  EXPECT_EQ(kDefaultExitTimeoutMs, command.options.exitTimeoutMs);
}

TEST(ClientCommandLine, RefusesBadUsageWithAReason) {
  const struct {
    Args args;
    const char* reason;
  } cases[] = {
      {{L"--bogus"}, "unknown option '--bogus'"},
      {{L"stray"}, "expected an option or 'run', got 'stray'"},
      {{L"--helper="}, "--helper= needs a value"},
      {{L"--pipename="}, "--pipename= needs a value"},
      {{L"--reply-timeout=0"}, "--reply-timeout= needs a number of milliseconds"},
      {{L"--reply-timeout=12a"}, "--reply-timeout= needs a number"},
      {{L"--connect-timeout="}, "--connect-timeout= needs a number"},
      {{L"--wait-timeout=2147483648"}, "--wait-timeout= needs a number"},
      {{L"--exit-timeout=-5"}, "--exit-timeout= needs a number"},
      {{L"run"}, "action 1: 'run' needs the path of a program"},
      {{L"run", L""}, "action 1: 'run' needs the path of a program"},
      {{L"run", L"--wait"}, "action 1: 'run' needs the path of a program"},
      {{L"run", L"-x", L"y"}, "action 1: expected the path of a program after 'run', got '-x'"},
      {{L"run", L"/p", L";"}, "nothing follows the last ';'"},
      {{L"run", L"/p", L";", L"/q"}, "action 2: expected 'run', got '/q'"},
      {{L"run", L"/p", L";", L";", L"run", L"/q"}, "action 2: expected 'run', got ';'"},
      {{L"run", L"/p", L";", L"run", L";", L"run", L"/q"},
       "action 2: 'run' needs the path of a program"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    CliCommand command;
    std::string error;
    EXPECT_FALSE(parseCommandLine(c.args, command, error));
    EXPECT_TRUE(contains(error, c.reason)) << error;
  }
}

TEST(ClientCommandLine, WarnsAboutArgumentsTheHelperWillSplit) {
  const struct {
    RunAction action;
    std::vector<std::string> warnings;
  } cases[] = {
      {{L"/p", {L"plain", L"--x=1", L"\u00e9"}, false}, {}},
      {{L"/p", {L"a b"}, false}, {"action 1: the argument 'a b' holds a blank"}},
      {{L"/p", {L"tab\there"}, false}, {"holds a blank or a double quote"}},
      {{L"/p", {L"say\"hi"}, false}, {"holds a blank or a double quote"}},
      {{L"/p", {L""}, false}, {"an empty argument does not reach the program"}},
      {{L"/a\"b", {}, false}, {"the program path holds a double quote"}},
      {{L"/p", {L"x y", L""}, false}, {"'x y'", "empty argument"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(utf8(c.action.path) + " " + std::to_string(c.warnings.size()));
    const std::vector<std::string> warnings = argumentWarnings({c.action});
    ASSERT_EQ(c.warnings.size(), warnings.size());
    for (size_t i = 0; i < warnings.size(); ++i)
      EXPECT_TRUE(contains(warnings[i], c.warnings[i])) << warnings[i];
  }
}

TEST(ClientCommandLine, ExitStatusesAreFixedAndDocumentedInTheHelp) {
  // The numbers are an interface: scripts test for them.
  const struct {
    ExitStatus status;
    int code;
  } expected[] = {
      {ExitStatus::kOk, 0},
      {ExitStatus::kInternalError, 1},
      {ExitStatus::kUsage, 2},
      {ExitStatus::kPipesNotCreated, 3},
      {ExitStatus::kHelperNotStarted, 4},
      {ExitStatus::kHelperNotConnected, 5},
      {ExitStatus::kNoSync, 6},
      {ExitStatus::kNoAuthResponse, 7},
      {ExitStatus::kAuthRefused, 8},
      {ExitStatus::kClientNotTrusted, 9},
      {ExitStatus::kActionFailed, 10},
      {ExitStatus::kChannelBroken, 11},
      {ExitStatus::kNoActionAnswer, 12},
      {ExitStatus::kHelperDidNotExit, 13},
  };
  ASSERT_EQ(sizeof(expected) / sizeof(expected[0]),
            sizeof(kAllExitStatuses) / sizeof(kAllExitStatuses[0]));
  const std::string help = helpText();
  for (size_t i = 0; i < sizeof(expected) / sizeof(expected[0]); ++i) {
    SCOPED_TRACE(expected[i].code);
    EXPECT_EQ(expected[i].status, kAllExitStatuses[i]);
    EXPECT_EQ(expected[i].code, static_cast<int>(expected[i].status));
    char code[8];
    std::snprintf(code, sizeof(code), "%2d  ", expected[i].code);
    EXPECT_TRUE(contains(help, code + std::string(describeExitStatus(expected[i].status))));
    for (size_t j = 0; j < i; ++j)
      EXPECT_STRNE(describeExitStatus(expected[j].status), describeExitStatus(expected[i].status));
  }
  for (const char* option :
       {"--helper=PATH", "--elevate", "--pipename=NAME", "--connect-timeout=MS",
        "--reply-timeout=MS", "--wait-timeout=MS", "--exit-timeout=MS", "--verbose", "--help",
        "run [--wait] PROGRAM [ARG...] [--wait]"}) {
    EXPECT_TRUE(contains(help, option)) << option;
  }
  EXPECT_TRUE(contains(help, utf8(kDefaultHelperFileName)));
}

TEST(ClientSystem, MakesPathsAbsoluteWithoutChangingAbsoluteOnes) {
  const std::wstring self = util::ownProgramPath();
  EXPECT_EQ(self, absolutePath(self));
  const std::wstring relative = absolutePath(L"some-program");
  EXPECT_GT(relative.size(), std::wstring(L"some-program").size());
  EXPECT_EQ(L"some-program", relative.substr(relative.size() - 12));
  EXPECT_EQ(relative, absolutePath(relative));
  EXPECT_EQ(L"", absolutePath(L""));
  EXPECT_EQ(self, util::ownProgramPath());
}

TEST(ClientSystem, MakesAFreshPipeNameEachTime) {
  const std::wstring prefix = L"KestrelClient-" + std::to_wstring(util::currentProcessId()) + L"-";
  const std::wstring first = makePipeName();
  const std::wstring second = makePipeName();
  EXPECT_NE(first, second);
  for (const std::wstring& name : {first, second}) {
    ASSERT_EQ(prefix.size() + 16, name.size());
    EXPECT_EQ(prefix, name.substr(0, prefix.size()));
    EXPECT_EQ(std::wstring::npos, name.find_first_not_of(L"0123456789abcdef", prefix.size()));
  }
}

TEST(ClientToken, MatchesTheWorkedExampleOfTheProtocolGuide) {
  // 06:45:30 UTC on 6 December 2024, in 100 ns units since 1601 (docs/protocol.md).
  const UtcTime time = 133779411300000000ULL;
  std::string text;
  ASSERT_TRUE(formatAuthTimeText(time, text));
  EXPECT_EQ("06122024:06:45", text);
  EXPECT_EQ(L"e6bcb380460d9825fee39f9477da3ba0", computeAuthToken(time));
}

// ---------------------------------------------------------------------------
// Who may hold the other end of the pipes. Any local process can learn the
// pipe names and connect before the helper does; only the process the
// client expects may stay.

// Hang stoppers only: every step here ends as soon as it can.
constexpr int kHangLimitMs = 20000;
constexpr int kTransferMs = 5000;

// How the stranger child ends.
enum StrangerExit : uint32_t {
  kDroppedAsAnotherUser = 0,
  kDroppedAsSameUser = 1,
  kStrangerNotOpened = 2,
  kStrangerNotDropped = 3,
  kStrangerStillPrivileged = 4,
  kStrangerBadArguments = 5,
};

// Child role: becomes another user where it can, takes the client's pipes
// named args[0] ("out", "in" or "both" in args[1]) the way the helper would,
// and waits until the client drops it.
int pipeStranger(const std::vector<std::wstring>& args) {
  if (args.size() != 2)
    return kStrangerBadArguments;
  const bool anotherUser = client_test::canRunAsAnotherUser();
  if (anotherUser && !client_test::becomeAnotherUser())
    return kStrangerStillPrivileged;
  const bool takesOut = args[1] != L"in";
  const bool takesIn = args[1] != L"out";
  client_test::PeerEnd out;
  client_test::PeerEnd in;
  if ((takesOut && !out.open(args[0], ClientPipe::kHelperReads, kHangLimitMs)) ||
      (takesIn && !in.open(args[0], ClientPipe::kHelperWrites, kHangLimitMs)))
    return kStrangerNotOpened;
  if (!(takesOut ? out : in).waitUntilDropped())
    return kStrangerNotDropped;
  return anotherUser ? kDroppedAsAnotherUser : kDroppedAsSameUser;
}
KESTREL_TEST_CHILD(pipe_stranger, pipeStranger);

// Joins a thread on every way out of a scope, failed assertions included.
class Joined {
 public:
  explicit Joined(std::thread& thread) : thread_(thread) {}
  ~Joined() {
    if (thread_.joinable())
      thread_.join();
  }

 private:
  std::thread& thread_;
};

TEST(ClientChannelPeer, DropsAnyOtherProcessAndStillAdmitsTheExpectedOne) {
  // On Linux under root the stranger runs as "nobody", as an attacker on the
  // same machine would; Wine runs every process as the one user of its
  // prefix, so there it is another process of the same user.
  const uint32_t droppedExit =
      client_test::canRunAsAnotherUser() ? kDroppedAsAnotherUser : kDroppedAsSameUser;
  const struct {
    const char* name;
    const wchar_t* takes;
  } cases[] = {
      {"the stranger takes NAME_OUT, where the token and the actions go", L"out"},
      {"the stranger takes NAME_IN", L"in"},
      {"the stranger takes both", L"both"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::wstring name = makePipeName();
    ClientChannel client;
    ASSERT_EQ(ClientResult::kOk, client.create(name));
    // The expected process is this one; the stranger is a child.
    client.expectPeer(util::currentProcessId());
    ClientResult waited = ClientResult::kFailed;
    std::thread waiter([&] { waited = client.waitForHelper(kHangLimitMs); });
    Joined joined(waiter);

    testing_support::ChildProcess stranger(
        util::ownProgramPath(), testing_support::childArgs("pipe_stranger", {name, c.takes}), {});
    ASSERT_TRUE(stranger.started());
    const testing_support::ChildResult ended = stranger.wait(kHangLimitMs);
    EXPECT_FALSE(ended.timedOut) << "the stranger was never dropped";
    EXPECT_EQ(droppedExit, ended.exitCode);

    // The pipes still listen, and the expected process gets through within
    // the same wait.
    client_test::PeerEnd out;
    client_test::PeerEnd in;
    ASSERT_TRUE(out.open(name, ClientPipe::kHelperReads, kHangLimitMs));
    ASSERT_TRUE(in.open(name, ClientPipe::kHelperWrites, kHangLimitMs));
    waiter.join();
    ASSERT_EQ(ClientResult::kOk, waited) << resultName(waited);

    std::string bytes;
    ASSERT_EQ(ClientResult::kOk, client.sendRaw("to the helper", kTransferMs));
    ASSERT_TRUE(out.read(13, bytes));
    EXPECT_EQ("to the helper", bytes);
    ASSERT_TRUE(in.write("from the helper"));
    ASSERT_EQ(ClientResult::kOk, client.readRaw(15, bytes, kTransferMs));
    EXPECT_EQ("from the helper", bytes);
  }
}

TEST(ClientChannelPeer, APipeNameSomeoneElseHoldsIsNeverShared) {
  const struct {
    const char* name;
    ClientPipe pipe;
    bool strangerFirst;
  } cases[] = {
      {"NAME_OUT made by a stranger first", ClientPipe::kHelperReads, true},
      {"NAME_IN made by a stranger first", ClientPipe::kHelperWrites, true},
      {"a stranger's NAME_OUT beside the client's", ClientPipe::kHelperReads, false},
      {"a stranger's NAME_IN beside the client's", ClientPipe::kHelperWrites, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::wstring name = makePipeName();
    client_test::ForeignPipe stranger;
    ClientChannel client;
    if (c.strangerFirst) {
      ASSERT_TRUE(stranger.create(name, c.pipe));
      // Not a second instance of the stranger's pipe, where the helper
      // could land on the stranger's instance.
      EXPECT_EQ(ClientResult::kFailed, client.createPipe(name, c.pipe));
    } else {
      ASSERT_EQ(ClientResult::kOk, client.createPipe(name, c.pipe));
      EXPECT_FALSE(stranger.create(name, c.pipe));
    }
  }
}

// ---------------------------------------------------------------------------
// Documents, read back through the XML layer.

using ClientDocuments = testing_support::ComTest;

TEST_F(ClientDocuments, AuthHoldsIdTokenAndPidInThatOrder) {
  const std::wstring text = buildAuthDocument(L"0123456789abcdef0123456789abcdef", 4242);
  EXPECT_EQ(
      L"<msg><msgId>AUTH</msgId><token>0123456789abcdef0123456789abcdef</token>"
      L"<pid>4242</pid></msg>",
      compactXml(text));
}

TEST_F(ClientDocuments, ActionHasTheLayoutTheHelperReads) {
  EXPECT_EQ(
      L"<action><actionType>createProcess</actionType><actionArgs>"
      L"<execPath>/opt/p</execPath><waitForFinish>true</waitForFinish>"
      L"<cmdArgs><cmdArg>a</cmdArg><cmdArg>--b=1</cmdArg></cmdArgs></actionArgs></action>",
      compactXml(buildActionDocument({L"/opt/p", {L"a", L"--b=1"}, true})));
}

TEST_F(ClientDocuments, ActionTextsSurviveTheRoundTrip) {
  const RunAction cases[] = {
      {L"/opt/p", {}, false},
      {L"C:\\Program Files\\p.exe", {L"<&>\"'", L"a b", L"\u00e9\u20ac"}, true},
      {L"/p&q", {L"x", L"x"}, false},
  };
  for (const RunAction& action : cases) {
    SCOPED_TRACE(utf8(action.path));
    const std::wstring text = buildActionDocument(action);
    XmlDocumentPtr doc;
    ASSERT_TRUE(loadXmlFromString(text, doc)) << utf8(text);
    std::wstring value;
    EXPECT_TRUE(getNodeText(doc, L"/action/actionType", value));
    EXPECT_EQ(L"createProcess", value);
    EXPECT_TRUE(getNodeText(doc, L"/action/actionArgs/execPath", value));
    EXPECT_EQ(action.path, value);
    EXPECT_TRUE(getNodeText(doc, L"/action/actionArgs/waitForFinish", value));
    EXPECT_EQ(action.wait ? L"true" : L"false", value);
    // Always there, so that the helper does not log a missing element.
    EXPECT_TRUE(hasNodes(doc, L"/action/actionArgs/cmdArgs"));
    std::vector<std::wstring> args;
    for (size_t i = 0;; ++i) {
      const std::wstring query = L"/action/actionArgs/cmdArgs/cmdArg[" + std::to_wstring(i) + L"]";
      if (!hasNodes(doc, query))
        break;
      ASSERT_TRUE(getNodeText(doc, query, value));
      args.push_back(value);
    }
    EXPECT_EQ(action.args, args);
  }
}

TEST_F(ClientDocuments, ReadsAuthResponses) {
  const struct {
    const wchar_t* text;
    bool parsed;
    bool admin;
    bool trusted;
  } cases[] = {
      {L"<msg><msgId>AUTH_RESP</msgId><eStatus>true</eStatus><signStatus>true</signStatus></msg>",
       true, true, true},
      {L"<msg>\r\n\t<msgId>AUTH_RESP</msgId>\r\n\t<eStatus>false</eStatus>\r\n\t"
       L"<signStatus>true</signStatus>\r\n</msg>\r\n",
       true, false, true},
      {L"<msg><signStatus>false</signStatus><eStatus>true</eStatus><msgId>AUTH_RESP</msgId></msg>",
       true, true, false},
      {L"<msg><msgId>AUTH_RESP</msgId><eStatus>true</eStatus></msg>", true, true, false},
      {L"<msg><msgId>AUTH_RESP</msgId><eStatus>TRUE</eStatus><signStatus>True</signStatus></msg>",
       true, false, false},
      {L"<msg><msgId>SYNC</msgId></msg>", false, false, false},
      {L"<msg><msgId>auth_resp</msgId><signStatus>true</signStatus></msg>", false, false, false},
      {L"<other><msgId>AUTH_RESP</msgId><signStatus>true</signStatus></other>", false, false,
       false},
      {L"<msg msgId=\"AUTH_RESP\"><signStatus>true</signStatus></msg>", false, false, false},
      {L"Terminate channel", false, false, false},
      {L"", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(utf8(c.text));
    AuthResponse response;
    ASSERT_EQ(c.parsed, parseAuthResponse(c.text, response));
    EXPECT_EQ(c.admin, response.helperIsAdmin());
    EXPECT_EQ(c.trusted, response.clientTrusted());
  }
}

TEST_F(ClientDocuments, ReadsOutputDocuments) {
  const struct {
    const wchar_t* text;
    bool parsed;
    bool succeeded;
    const wchar_t* retCode;  // null: none
    const wchar_t* errCode;
  } cases[] = {
      {L"<output><result>Success</result></output>", true, true, nullptr, nullptr},
      {L"<output>\r\n\t<result>Success</result>\r\n\t<retCode>3</retCode>\r\n</output>\r\n", true,
       true, L"3", nullptr},
      {L"<output><result>Success</result><retCode>-1</retCode></output>", true, true, L"-1",
       nullptr},
      {L"<output><result>Fail</result></output>", true, false, nullptr, nullptr},
      {L"<output><result>Fail</result><errCode>2</errCode></output>", true, false, nullptr, L"2"},
      {L"<output><result>success</result></output>", true, false, nullptr, nullptr},
      {L"<output/>", false, false, nullptr, nullptr},
      {L"<msg><result>Success</result></msg>", false, false, nullptr, nullptr},
      {L"<output><result>Success</result>", false, false, nullptr, nullptr},
      {L"hello", false, false, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(utf8(c.text));
    ActionOutput output;
    ASSERT_EQ(c.parsed, parseActionOutput(c.text, output));
    EXPECT_EQ(c.succeeded, output.succeeded());
    EXPECT_EQ(c.retCode != nullptr, output.hasRetCode);
    EXPECT_EQ(c.retCode ? c.retCode : L"", output.retCode);
    EXPECT_EQ(c.errCode != nullptr, output.hasErrCode);
    EXPECT_EQ(c.errCode ? c.errCode : L"", output.errCode);
  }
}

TEST_F(ClientDocuments, ReadsTheMessageId) {
  std::wstring msgId;
  EXPECT_TRUE(readMessageId(L"<msg>\r\n\t<msgId>SYNC</msgId>\r\n</msg>\r\n", msgId));
  EXPECT_EQ(L"SYNC", msgId);
  EXPECT_FALSE(readMessageId(L"<msg/>", msgId));
  EXPECT_FALSE(readMessageId(L"<output><msgId>SYNC</msgId></output>", msgId));
  EXPECT_FALSE(readMessageId(L"SYNC", msgId));
}

TEST(ClientDocumentText, CompactsOnlyLayoutBetweenTags) {
  const struct {
    const wchar_t* in;
    const wchar_t* out;
  } cases[] = {
      {L"<a>\r\n\t<b>x</b>\r\n</a>\r\n", L"<a><b>x</b></a>"},
      {L"<a> <b> two words </b> </a>", L"<a><b> two words </b></a>"},
      {L"<a>x y</a>", L"<a>x y</a>"},
      {L"  lead", L"  lead"},
      {L"Terminate channel", L"Terminate channel"},
      {L"", L""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.out, compactXml(c.in)) << utf8(c.in);
}

// ---------------------------------------------------------------------------
// Sessions against a scripted helper.

enum class Behaviour {
  kEndAtOnce,        // ends without connecting
  kNeverConnect,     // runs, never connects
  kNoSync,           // connects, says nothing
  kWrongGreeting,    // sends AUTH_RESP where SYNC belongs
  kNoAuthResponse,   // SYNC, reads AUTH, says nothing
  kCloseAfterAuth,   // SYNC, reads AUTH, closes the channel
  kUntrusted,        // AUTH_RESP with signStatus false, then closes
  kServe,            // answers each action with the next scripted text
  kSilentOnActions,  // never answers an action
  kCloseOnAction,    // closes the channel when an action arrives
  kIgnoreTerminate,  // stays after "Terminate channel" until killed
};

// What the scripted helper saw; read once its thread has ended.
struct HelperRecord {
  bool launched = false;
  HelperLaunch launch;
  bool connected = false;
  std::wstring auth;
  std::vector<std::wstring> actions;
  bool terminateReceived = false;
};

class ScriptedHelper : public HelperProcess {
 public:
  ScriptedHelper(const std::wstring& pipeName,
                 Behaviour behaviour,
                 std::vector<std::wstring> answers,
                 std::shared_ptr<HelperRecord> record,
                 uint32_t id)
      : id_(id),
        pipeName_(pipeName),
        behaviour_(behaviour),
        answers_(std::move(answers)),
        record_(std::move(record)),
        thread_([this] {
          serve();
          std::lock_guard<std::mutex> lock(lock_);
          done_ = true;
          doneChanged_.notify_all();
        }) {}
  ~ScriptedHelper() override { kill(); }

  uint32_t id() const override { return id_; }

  bool waitForExit(int timeoutMs, uint32_t& exitCode) override {
    std::unique_lock<std::mutex> lock(lock_);
    if (!doneChanged_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                               [this] { return done_; }))
      return false;
    lock.unlock();
    join();
    exitCode = 0;
    return true;
  }

  void kill() override {
    killed_ = true;
    join();
  }

 private:
  static constexpr int kGiveUpMs = 10000;

  void join() {
    if (thread_.joinable())
      thread_.join();
  }

  static void send(CommBridgeImpl& bridge, const std::wstring& text) {
    IPCPacket packet;
    packet.type = wire::kSessionPacketType;
    packet.text = text;
    bridge.SendPacket(packet);
  }

  // The next packet from the client; false once it is gone, this helper is
  // killed, or nothing came for kGiveUpMs.
  bool next(CommBridgeImpl& bridge, IPCPacket& packet) {
    for (int waited = 0; waited < kGiveUpMs && !killed_; waited += 10) {
      packet = IPCPacket();
      const int result = bridge.ReadPacket(packet);
      if (result == CommBridgeImpl::kOk)
        return packet.type != wire::kLocalPacketType;  // the channel's own notice
      if (result < 0)
        return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  void drain(CommBridgeImpl& bridge) {
    IPCPacket packet;
    while (next(bridge, packet)) {
    }
  }

  void waitUntilKilled() {
    for (int waited = 0; waited < kGiveUpMs && !killed_; waited += 10)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  void serve() {
    if (behaviour_ == Behaviour::kEndAtOnce)
      return;
    if (behaviour_ == Behaviour::kNeverConnect)
      return waitUntilKilled();
    CommBridgeImpl bridge(ipc::makeSystemPipeTransport(), 500);
    if (bridge.Connect(pipeName_) != CommBridgeImpl::kOk)
      return;
    record_->connected = true;
    if (behaviour_ == Behaviour::kNoSync)
      return drain(bridge);
    send(bridge, behaviour_ == Behaviour::kWrongGreeting
                     ? L"<msg><msgId>AUTH_RESP</msgId><eStatus>true</eStatus>"
                       L"<signStatus>true</signStatus></msg>"
                     : L"<msg>\r\n\t<msgId>SYNC</msgId>\r\n</msg>\r\n");
    IPCPacket packet;
    if (!next(bridge, packet))
      return;
    record_->auth = packet.text;
    switch (behaviour_) {
      case Behaviour::kNoAuthResponse:
        return drain(bridge);
      case Behaviour::kCloseAfterAuth:
        bridge.Close();
        return;
      case Behaviour::kUntrusted:
        send(bridge,
             L"<msg><msgId>AUTH_RESP</msgId><eStatus>true</eStatus>"
             L"<signStatus>false</signStatus></msg>");
        bridge.Close();
        return;
      default:
        break;
    }
    send(bridge,
         L"<msg><msgId>AUTH_RESP</msgId><eStatus>false</eStatus><signStatus>true</signStatus>"
         L"</msg>");
    size_t answered = 0;
    while (next(bridge, packet)) {
      if (packet.text == wire::kTerminateChannelText) {
        record_->terminateReceived = true;
        if (behaviour_ == Behaviour::kIgnoreTerminate)
          waitUntilKilled();
        return;
      }
      record_->actions.push_back(packet.text);
      if (behaviour_ == Behaviour::kCloseOnAction) {
        bridge.Close();
        return;
      }
      if (behaviour_ == Behaviour::kSilentOnActions)
        continue;
      send(bridge, answered < answers_.size() ? answers_[answered++]
                                              : L"<output><result>Fail</result></output>");
    }
  }

  const uint32_t id_;
  const std::wstring pipeName_;
  const Behaviour behaviour_;
  const std::vector<std::wstring> answers_;
  std::shared_ptr<HelperRecord> record_;
  std::atomic<bool> killed_{false};
  std::mutex lock_;
  std::condition_variable doneChanged_;
  bool done_ = false;
  std::thread thread_;  // last: starts once everything above is set
};

// The scripted helper runs in this process, so by default it reports this
// process's id, which is what the client then admits on the pipes.
HelperLauncher scriptedLauncher(Behaviour behaviour,
                                std::vector<std::wstring> answers,
                                std::shared_ptr<HelperRecord> record,
                                uint32_t helperId = util::currentProcessId()) {
  return [=](const HelperLaunch& launch, std::string&) -> std::unique_ptr<HelperProcess> {
    record->launched = true;
    record->launch = launch;
    return std::make_unique<ScriptedHelper>(launch.pipeName, behaviour, answers, record, helperId);
  };
}

const wchar_t kSuccess[] = L"<output><result>Success</result></output>";
const wchar_t kSuccessRet3[] =
    L"<output>\r\n\t<result>Success</result>\r\n\t<retCode>3</retCode>\r\n</output>\r\n";
const wchar_t kFailErr2[] = L"<output><result>Fail</result><errCode>2</errCode></output>";
const wchar_t kFail[] = L"<output><result>Fail</result></output>";

SessionOptions shortOptions(std::vector<RunAction> actions) {
  SessionOptions options;
  options.helperPath = L"/opt/kestrel/helper";
  options.connectTimeoutMs = 2000;
  options.replyTimeoutMs = 1000;
  options.waitTimeoutMs = 1000;
  options.exitTimeoutMs = 1000;
  options.verbose = true;
  options.actions = std::move(actions);
  return options;
}

struct SessionCase {
  const char* name;
  Behaviour behaviour;
  std::vector<std::wstring> answers;
  std::vector<RunAction> actions;
  ExitStatus status;
  std::vector<std::string> out;  // each must be in stdout
  std::string err;               // must be in stderr; empty: stderr stays empty
  size_t actionsSent;
  bool terminateSent;
};

using ClientSession = testing_support::ComTest;

TEST_F(ClientSession, EachWayASessionEndsHasItsExitStatus) {
  const RunAction waitFor3{L"/opt/probe", {L"--exit=3"}, true};
  const RunAction start{L"/opt/probe", {}, false};
  const SessionCase cases[] = {
      {"a waited action is answered with its exit code",
       Behaviour::kServe,
       {kSuccessRet3},
       {waitFor3},
       ExitStatus::kOk,
       {"helper connected", "  < <msg><msgId>SYNC</msgId></msg>", "SYNC received",
        "AUTH_RESP: eStatus=false signStatus=true", "action 1: run \"/opt/probe\" --exit=3 (wait)",
        "action 1: result=Success retCode=3", "  > Terminate channel", "Terminate channel sent",
        "helper exited with code 0"},
       "",
       1,
       true},
      {"no actions: authenticate and end",
       Behaviour::kServe,
       {},
       {},
       ExitStatus::kOk,
       {"AUTH_RESP: eStatus=false signStatus=true", "Terminate channel sent"},
       "",
       0,
       true},
      {"the first Fail ends the list, the session still ends politely",
       Behaviour::kServe,
       {kSuccess, kFailErr2, kSuccess},
       {start, waitFor3, start},
       ExitStatus::kActionFailed,
       {"action 1: result=Success", "action 2: result=Fail errCode=2", "Terminate channel sent"},
       "action 2 was answered Fail: the program could not be started (system error 2)",
       2,
       true},
      {"a Fail without errCode is a refusal",
       Behaviour::kServe,
       {kFail},
       {start},
       ExitStatus::kActionFailed,
       {"action 1: result=Fail"},
       "action 1 was answered Fail: the helper refused it",
       1,
       true},
      {"helper ends before connecting",
       Behaviour::kEndAtOnce,
       {},
       {start},
       ExitStatus::kHelperNotConnected,
       {"helper started: /opt/kestrel/helper --pipename="},
       "the helper ended with exit code 0 before it connected to the pipes",
       0,
       false},
      {"helper never connects",
       Behaviour::kNeverConnect,
       {},
       {start},
       ExitStatus::kHelperNotConnected,
       {"helper stopped"},
       "the helper did not connect within 2000 ms",
       0,
       false},
      {"no SYNC",
       Behaviour::kNoSync,
       {},
       {start},
       ExitStatus::kNoSync,
       {"helper connected"},
       "no SYNC from the helper within 1000 ms",
       0,
       false},
      {"something else instead of SYNC",
       Behaviour::kWrongGreeting,
       {},
       {start},
       ExitStatus::kNoSync,
       {},
       "expected SYNC, the helper sent: <msg><msgId>AUTH_RESP</msgId>",
       0,
       false},
      {"no AUTH_RESP",
       Behaviour::kNoAuthResponse,
       {},
       {start},
       ExitStatus::kNoAuthResponse,
       {"SYNC received", "AUTH sent: token "},
       "no AUTH_RESP from the helper within 1000 ms",
       0,
       false},
      {"channel closed instead of AUTH_RESP",
       Behaviour::kCloseAfterAuth,
       {},
       {start},
       ExitStatus::kAuthRefused,
       {"AUTH sent: token "},
       "the helper closed the channel instead of answering AUTH",
       0,
       false},
      {"client not trusted",
       Behaviour::kUntrusted,
       {},
       {start},
       ExitStatus::kClientNotTrusted,
       {"AUTH_RESP: eStatus=true signStatus=false", "helper exited with code 0"},
       "the helper does not trust this client's program file",
       0,
       false},
      {"no answer to an action",
       Behaviour::kSilentOnActions,
       {},
       {start},
       ExitStatus::kNoActionAnswer,
       {"action 1: run"},
       "no answer to action 1 within 1000 ms",
       1,
       false},
      {"no answer to a waited action",
       Behaviour::kSilentOnActions,
       {},
       {waitFor3},
       ExitStatus::kNoActionAnswer,
       {},
       "no answer to action 1 within 1000 ms (the helper waits for the program to end)",
       1,
       false},
      {"channel closed while an action waits for its answer",
       Behaviour::kCloseOnAction,
       {},
       {start, start},
       ExitStatus::kChannelBroken,
       {},
       "no answer to action 1: channel closed by the helper",
       1,
       false},
      {"an answer that is no output document",
       Behaviour::kServe,
       {L"hello"},
       {start},
       ExitStatus::kChannelBroken,
       {"  < hello"},
       "the answer to action 1 is not an output document: hello",
       1,
       false},
      {"helper stays after the session",
       Behaviour::kIgnoreTerminate,
       {},
       {},
       ExitStatus::kHelperDidNotExit,
       {"Terminate channel sent"},
       "the helper did not end within 1000 ms after the session; it was stopped",
       0,
       true},
  };
  for (const SessionCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = std::make_shared<HelperRecord>();
    std::ostringstream out;
    std::ostringstream err;
    const SessionOptions options = shortOptions(c.actions);
    const ExitStatus status =
        runSession(options, scriptedLauncher(c.behaviour, c.answers, record), out, err);
    EXPECT_EQ(c.status, status) << out.str() << err.str();
    for (const std::string& line : c.out)
      EXPECT_TRUE(contains(out.str(), line)) << line << "\n--- stdout:\n" << out.str();
    if (c.err.empty()) {
      EXPECT_EQ("", err.str());
    } else {
      EXPECT_TRUE(contains(err.str(), c.err)) << err.str();
    }

    ASSERT_TRUE(record->launched);
    EXPECT_EQ(options.helperPath, record->launch.helperPath);
    EXPECT_FALSE(record->launch.elevate);
    EXPECT_EQ(0u, record->launch.pipeName.find(L"KestrelClient-"));
    EXPECT_TRUE(contains(
        out.str(),
        "pipes created: " + utf8(pipePath(record->launch.pipeName, ClientPipe::kHelperReads)) +
            " (client writes)"));
    ASSERT_EQ(c.actionsSent, record->actions.size());
    for (size_t i = 0; i < record->actions.size(); ++i)
      EXPECT_EQ(buildActionDocument(c.actions[i]), record->actions[i]);
    EXPECT_EQ(c.terminateSent, record->terminateReceived);

    if (!record->auth.empty()) {
      XmlDocumentPtr doc;
      std::wstring value;
      ASSERT_TRUE(loadXmlFromString(record->auth, doc));
      EXPECT_TRUE(getNodeText(doc, L"/msg/msgId", value));
      EXPECT_EQ(L"AUTH", value);
      EXPECT_TRUE(getNodeText(doc, L"/msg/token", value));
      EXPECT_TRUE(validateAuthToken(value)) << utf8(value);
      EXPECT_TRUE(getNodeText(doc, L"/msg/pid", value));
      EXPECT_EQ(std::to_wstring(util::currentProcessId()), value);
    }
  }
}

TEST_F(ClientSession, TalksOnlyToTheProcessItStarted) {
  const struct {
    const char* name;
    uint32_t helperId;  // what the launcher reports; the scripted helper is this process
    ExitStatus status;
    std::string err;
  } cases[] = {
      {"the process that connects is the one started", util::currentProcessId(), ExitStatus::kOk,
       ""},
      {"a process other than the one started connects", util::currentProcessId() + 1,
       ExitStatus::kHelperNotConnected, "before it connected to the pipes"},
      {"the system gave no process id", 0, ExitStatus::kHelperNotStarted,
       "the system did not say which process the helper is"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = std::make_shared<HelperRecord>();
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(c.status,
              runSession(shortOptions({}),
                         scriptedLauncher(Behaviour::kServe, {}, record, c.helperId), out, err))
        << out.str() << err.str();
    EXPECT_TRUE(record->launched);
    if (c.status == ExitStatus::kOk) {
      EXPECT_TRUE(contains(out.str(), "helper connected")) << out.str();
      EXPECT_NE(L"", record->auth);
      EXPECT_EQ("", err.str());
    } else {
      // Nothing was said to whoever was on the other end.
      EXPECT_FALSE(contains(out.str(), "helper connected")) << out.str();
      EXPECT_EQ(L"", record->auth);
      EXPECT_TRUE(contains(err.str(), c.err)) << err.str();
    }
  }
}

TEST_F(ClientSession, QuietWithoutVerbose) {
  auto record = std::make_shared<HelperRecord>();
  SessionOptions options = shortOptions({{L"/opt/probe", {}, false}});
  options.verbose = false;
  std::ostringstream out;
  std::ostringstream err;
  EXPECT_EQ(ExitStatus::kOk,
            runSession(options, scriptedLauncher(Behaviour::kServe, {kSuccess}, record), out, err));
  EXPECT_TRUE(contains(out.str(), "action 1: result=Success"));
  EXPECT_FALSE(contains(out.str(), "  <")) << out.str();
  EXPECT_FALSE(contains(out.str(), "  >")) << out.str();
}

TEST_F(ClientSession, FailsBeforeStartingAnything) {
  ClientChannel occupant;
  const std::wstring takenName = makePipeName();
  ASSERT_EQ(ClientResult::kOk, occupant.create(takenName));

  SessionOptions taken = shortOptions({});
  taken.pipeName = takenName;
  SessionOptions tooLong = shortOptions({{L"/opt/probe", {std::wstring(70000, L'x')}, false}});

  const struct {
    const char* name;
    SessionOptions options;
    ExitStatus status;
    std::string err;
  } cases[] = {
      {"pipe name taken", taken, ExitStatus::kPipesNotCreated,
       "could not create the pipes named " + utf8(takenName)},
      {"action too long", tooLong, ExitStatus::kUsage, "action 1 takes 70"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = std::make_shared<HelperRecord>();
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(c.status,
              runSession(c.options, scriptedLauncher(Behaviour::kServe, {}, record), out, err));
    EXPECT_TRUE(contains(err.str(), c.err)) << err.str();
    EXPECT_FALSE(record->launched);
  }
}

TEST_F(ClientSession, ReportsAHelperThatCannotBeStarted) {
  std::ostringstream out;
  std::ostringstream err;
  const HelperLauncher refuse = [](const HelperLaunch&, std::string& error) {
    error = "not today";
    return std::unique_ptr<HelperProcess>();
  };
  EXPECT_EQ(ExitStatus::kHelperNotStarted, runSession(shortOptions({}), refuse, out, err));
  EXPECT_TRUE(contains(err.str(), "could not start the helper /opt/kestrel/helper: not today"))
      << err.str();
}

// ---------------------------------------------------------------------------
// The whole program, with the system's launcher where it matters.

using ClientProgram = testing_support::ComTest;

TEST_F(ClientProgram, HelpUsageAndDefaults) {
  std::ostringstream out;
  std::ostringstream err;
  EXPECT_EQ(0, runClientCli({L"--help"}, out, err));
  EXPECT_EQ(helpText(), out.str());
  EXPECT_EQ("", err.str());

  out.str("");
  EXPECT_EQ(2, runClientCli({L"--bogus"}, out, err));
  EXPECT_TRUE(contains(err.str(), "unknown option '--bogus'\nTry 'kestrel-client --help'."));
  EXPECT_EQ("", out.str());

  // Without --helper the helper next to the program is started, and a
  // relative program path reaches the helper made absolute.
  auto record = std::make_shared<HelperRecord>();
  err.str("");
  const int status =
      runClientCli({L"--reply-timeout=1000", L"--exit-timeout=1000", L"run", L"prog", L"a b"}, out,
                   err, scriptedLauncher(Behaviour::kServe, {kSuccess}, record));
  EXPECT_EQ(0, status) << out.str() << err.str();
  EXPECT_EQ(testing_support::binaryFolder() + kDefaultHelperFileName, record->launch.helperPath);
  ASSERT_EQ(1u, record->actions.size());
  EXPECT_EQ(buildActionDocument({absolutePath(L"prog"), {L"a b"}, false}), record->actions[0]);
  EXPECT_TRUE(contains(err.str(), "warning: action 1: the argument 'a b' holds a blank"));
}

TEST_F(ClientProgram, StartsTheHelperForReal) {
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
    EXPECT_EQ(c.status, runClientCli(c.args, out, err));
    EXPECT_TRUE(contains(err.str(), c.err)) << err.str();
    EXPECT_TRUE(contains(err.str(), "exit status " + std::to_string(c.status) + ": "));
    // Noticed when it happens, not at the end of the connect time.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
  }
}

TEST_F(ClientProgram, HelperProcessReportsItsExitCode) {
  const std::wstring probe = testing_support::builtProgram(L"kestrel-probe");
  std::string error;
  std::unique_ptr<HelperProcess> helper = startHelperProcess({probe, L"unused", false}, error);
  ASSERT_TRUE(helper) << error;
  EXPECT_NE(0u, helper->id());
  uint32_t exitCode = 99;
  ASSERT_TRUE(helper->waitForExit(20000, exitCode));
  EXPECT_EQ(0u, exitCode);
  // Once reaped, asking again gives the same answer and killing is harmless.
  exitCode = 99;
  EXPECT_TRUE(helper->waitForExit(0, exitCode));
  EXPECT_EQ(0u, exitCode);
  helper->kill();
}

}  // namespace
}  // namespace kestrel_client
