// End-to-end tests of the helper: this test executable plays the client. It
// creates the pipes, starts the built helper and speaks the protocol. The
// helper checks the signature of its parent process, so ctest runs a copy of
// this executable that the build has signed with the test PKI; the unsigned
// build is started as a child where an unsigned client is wanted.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "app/app_test_platform.h"
#include "util/process_info.h"
#include "app/system.h"
#include "tests/support/com_test.h"
#include "tests/support/fixtures.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"
#include "client/lib/client_channel.h"
#include "trust/auth_token.h"
#include "util/path.h"
#include "util/text.h"
#include "xml/com_apartment.h"
#include "xml/xml_document.h"

namespace {

using kestrel_client::ClientChannel;
using kestrel_client::ClientPacket;
using kestrel_client::ClientResult;
using testing_support::actionDocument;
using testing_support::ChildProcess;
using testing_support::ComTest;
using testing_support::errorEntry;
using testing_support::infoEntry;
using testing_support::inFolder;
using testing_support::LogEntries;
using testing_support::LogEntry;
using testing_support::ScopedTempDir;
using testing_support::signedProbe;
using testing_support::uniquePipeName;
using Args = std::vector<std::wstring>;

constexpr int kWaitMs = 20000;
constexpr int kHelperExitMs = 30000;
constexpr uint32_t kTypeSession = 10;
constexpr uint32_t kTag = 0xFFFF;

const std::wstring kFail = L"<output><result>Fail</result></output>";
const std::wstring kSuccess = L"<output><result>Success</result></output>";

// Logged at INFO when the session closes its channel for a REINIT or a read
// error (helper_session.cpp).
const LogEntry kClosing = infoEntry(L"Kestrel Helper: Closing IPC Channel");
// Logged at ERROR (helper_session.cpp) when a handshake fails.
const LogEntry kHandshakeFailed = errorEntry(L"Kestrel Helper: handShakeWithClient failed!");

std::wstring msgDocument(const std::vector<std::pair<std::wstring, std::wstring>>& fields) {
  std::wstring text = L"<msg>";
  for (const auto& f : fields)
    text += L"<" + f.first + L">" + f.second + L"</" + f.first + L">";
  return text + L"</msg>";
}

std::wstring authDocument(const std::wstring& pid = std::to_wstring(util::currentProcessId())) {
  return msgDocument(
      {{L"msgId", L"AUTH"}, {L"token", computeAuthToken(currentUtcTime())}, {L"pid", pid}});
}

// An output document read back: result, and retCode / errCode when present.
// The XML layer needs the thread's COM apartment (ComTest, or the child
// role's own).
struct Output {
  std::wstring result;
  std::wstring retCode = L"(none)";
  std::wstring errCode = L"(none)";
};

Output parseOutput(const std::wstring& text) {
  Output out;
  XmlDocumentPtr doc;
  EXPECT_TRUE(loadXmlFromString(text, doc)) << text;
  getNodeText(doc, L"/output/result", out.result);
  getNodeText(doc, L"/output/retCode", out.retCode);
  getNodeText(doc, L"/output/errCode", out.errCode);
  return out;
}

std::wstring msgField(const std::wstring& text, const std::wstring& name) {
  XmlDocumentPtr doc;
  std::wstring value = L"(none)";
  if (loadXmlFromString(text, doc))
    getNodeText(doc, L"/msg/" + name, value);
  return value;
}

// One helper process and the client side of its pipes.
class HelperProcess {
 public:
  HelperProcess() : pipeName_(uniquePipeName()) {}
  // Extra environment variables for the helper.
  explicit HelperProcess(std::map<std::wstring, std::wstring> environment)
      : pipeName_(uniquePipeName()), environment_(std::move(environment)) {}

  void start() {
    ASSERT_EQ(ClientResult::kOk, client_.create(pipeName_));
    launch();
    ASSERT_EQ(ClientResult::kOk, client_.waitForHelper(kWaitMs));
  }

  // Starts the helper on pipeName() without creating the pipes: someone
  // else does.
  void launch() {
    auto env = testing_support::tempFolderEnvironment(temp_.path());
    env.insert(environment_.begin(), environment_.end());
    // The Linux verifier trusts only the test root.
    env[L"SSL_CERT_FILE"] = testing_support::testPkiRoot(L"root.pem");
    env[L"SSL_CERT_DIR"] = noCertificates_.path();
    log_.emplace(temp_.path());
    helper_ =
        std::make_unique<ChildProcess>(testing_support::helperProgram(),
                                       std::vector<std::wstring>{L"--pipename=" + pipeName_}, env);
    ASSERT_TRUE(helper_->started());
  }

  ClientResult read(ClientPacket& packet, int timeoutMs = kWaitMs) {
    return client_.readPacket(packet, timeoutMs);
  }

  void send(const std::wstring& text) {
    ASSERT_EQ(ClientResult::kOk, client_.sendPacket(kTypeSession, kTag, text, kWaitMs));
  }

  std::wstring exchange(const std::wstring& text) {
    send(text);
    ClientPacket answer;
    EXPECT_EQ(ClientResult::kOk, read(answer));
    return answer.text;
  }

  // SYNC, AUTH, AUTH_RESP; returns the AUTH_RESP text.
  std::wstring handshake(ClientChannel& client) {
    ClientPacket sync;
    EXPECT_EQ(ClientResult::kOk, client.readPacket(sync, kWaitMs));
    EXPECT_EQ(msgField(sync.text, L"msgId"), L"SYNC");
    EXPECT_EQ(ClientResult::kOk, client.sendPacket(kTypeSession, kTag, authDocument(), kWaitMs));
    ClientPacket response;
    EXPECT_EQ(ClientResult::kOk, client.readPacket(response, kWaitMs));
    EXPECT_EQ(response.type, kTypeSession);
    EXPECT_EQ(response.tag, kTag);
    return response.text;
  }
  std::wstring handshake() { return handshake(client_); }

  void expectSignedHandshake() {
    std::wstring response = handshake();
    EXPECT_EQ(msgField(response, L"msgId"), L"AUTH_RESP");
    EXPECT_EQ(msgField(response, L"eStatus"), isUserAnAdmin() ? L"true" : L"false");
    EXPECT_EQ(msgField(response, L"signStatus"), L"true");
  }

  testing_support::ChildResult waitForExit() { return helper_->wait(kHelperExitMs); }
  uint32_t pid() const { return helper_->pid(); }

  void expectExitZero() {
    auto result = waitForExit();
    EXPECT_TRUE(result.started);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 0u);
  }

  std::wstring logPath() const { return testing_support::helperLogPath(temp_.path()); }

  // The entries of the log since the helper was started, in order.
  LogEntries log() const {
    return log_ ? log_->entries() : testing_support::logEntriesOf(logPath());
  }
  std::vector<std::wstring> logLines() const {
    return log_ ? log_->lines() : testing_support::readLogLines(logPath());
  }

  bool logHas(const LogEntry& entry) const {
    for (const LogEntry& e : log()) {
      if (e == entry)
        return true;
    }
    return false;
  }

  // An entry of that level whose message starts with start.message.
  bool logHasPrefix(const LogEntry& start) const {
    for (const LogEntry& e : log()) {
      if (e.level == start.level && e.message.compare(0, start.message.size(), start.message) == 0)
        return true;
    }
    return false;
  }

  ClientChannel& client() { return client_; }
  const ScopedTempDir& temp() const { return temp_; }
  const std::wstring& pipeName() const { return pipeName_; }

 private:
  ScopedTempDir temp_;
  ScopedTempDir noCertificates_;
  std::wstring pipeName_;
  std::map<std::wstring, std::wstring> environment_;
  std::optional<testing_support::HelperLog> log_;
  ClientChannel client_;
  std::unique_ptr<ChildProcess> helper_;
};

class SessionTest : public ComTest {
 protected:
  void SetUp() override {
    ComTest::SetUp();
    if (HasFatalFailure())
      return;
    helper_.start();
  }
  HelperProcess helper_;
};

// Tests that start their own helpers and read the answers.
using PeerIdentityTest = ComTest;
using ClientDiesTest = ComTest;
using SoakTest = ComTest;

TEST_F(SessionTest, HandshakeThenTerminate) {
  helper_.expectSignedHandshake();
  helper_.send(L"Terminate channel");
  helper_.expectExitZero();
  EXPECT_FALSE(helper_.logHas(kClosing));
}

TEST_F(SessionTest, CreateProcessAnswers) {
  helper_.expectSignedHandshake();
  ScopedTempDir work;
  const std::wstring argsFile = work.file(L"args.txt");

  struct Case {
    const char* name;
    std::wstring document;
    std::wstring result;
    std::wstring retCode;
    bool exactText;  // the plain Success/Fail texts are compared whole
  } cases[] = {
      {"started, not waited for",
       actionDocument(signedProbe(L"norvale"), std::nullopt, Args{L"--exit=3"}), L"Success",
       L"(none)", true},
      {"waited for", actionDocument(signedProbe(L"norvale"), L"true", Args{L"--exit=3"}),
       L"Success", L"3", false},
      {"TRUE does not wait", actionDocument(signedProbe(L"norvale"), L"TRUE", Args{L"--exit=3"}),
       L"Success", L"(none)", true},
      {"negative exit code", actionDocument(signedProbe(L"norvale"), L"true", Args{L"--exit=-1"}),
       L"Success", app_test::kExitMinusOneRetCode, false},
      {"unsigned program", actionDocument(signedProbe(L"unsigned"), L"true", Args{}), L"Fail",
       L"(none)", true},
      {"another publisher", actionDocument(signedProbe(L"other"), L"true", Args{}), L"Fail",
       L"(none)", true},
      {"unknown action type", L"<action><actionType>deleteFile</actionType><actionArgs/></action>",
       L"Fail", L"(none)", true},
      {"not XML", L"hello", L"Fail", L"(none)", true},
      {"msg after the handshake", msgDocument({{L"msgId", L"SYNC"}}), L"Fail", L"(none)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::wstring answer = helper_.exchange(c.document);
    if (c.exactText) {
      EXPECT_EQ(answer, c.result == L"Success" ? kSuccess : kFail);
    }
    Output out = parseOutput(answer);
    EXPECT_EQ(out.result, c.result);
    EXPECT_EQ(out.retCode, c.retCode);
    EXPECT_EQ(out.errCode, L"(none)");
  }

  // Arguments are passed unquoted: "beta gamma" arrives as two.
  Output out = parseOutput(
      helper_.exchange(actionDocument(signedProbe(L"norvale"), L"true",
                                      Args{L"--args-file=" + argsFile, L"alpha", L"beta gamma"})));
  EXPECT_EQ(out.result, L"Success");
  EXPECT_EQ(out.retCode, L"0");
  EXPECT_EQ(
      testing_support::readFileBytes(argsFile),
      "--args-file=" + std::string(argsFile.begin(), argsFile.end()) + "\nalpha\nbeta\ngamma\n");

  helper_.send(L"Terminate channel");
  helper_.expectExitZero();
}

// The handshake enables SeDebugPrivilege for the client check only: a
// program started afterwards does not hold it enabled.
TEST_F(SessionTest, ProgramStartedAfterTheHandshakeHasNoDebugPrivilege) {
  helper_.expectSignedHandshake();
  ScopedTempDir work;
  const std::wstring privileges = work.file(L"privileges.txt");
  Output out = parseOutput(helper_.exchange(
      actionDocument(signedProbe(L"norvale"), L"true", Args{L"--privileges-file=" + privileges})));
  EXPECT_EQ(out.result, L"Success");
  EXPECT_EQ(out.retCode, L"0");
  ASSERT_TRUE(util::fileExists(privileges));
  EXPECT_EQ(testing_support::readFileBytes(privileges).find("SeDebugPrivilege"), std::string::npos);
  helper_.send(L"Terminate channel");
  helper_.expectExitZero();
}

TEST_F(SessionTest, SignedFileThatCannotStartReportsErrorCode) {
  helper_.expectSignedHandshake();
  Output out = parseOutput(
      helper_.exchange(actionDocument(testing_support::notAProgram(), L"true", Args{})));
  EXPECT_EQ(out.result, L"Fail");
  EXPECT_NE(out.errCode, L"(none)");
  EXPECT_NE(out.errCode, L"0");
  helper_.send(L"Terminate channel");
  helper_.expectExitZero();
}

testing::AssertionResult logIsWhole(const std::wstring& path);

// Line breaks and separators in a request, here a path followed by a whole
// fake line: the log keeps them inside the one line that names the path,
// escaped, and no line of the request's choosing appears. The document
// carries them as character references, as XML would have them.
TEST_F(SessionTest, ControlCharactersInARequestStayInsideOneLogLine) {
  helper_.expectSignedHandshake();
  const std::wstring forgedStamp = L"07/06/13 14:05:09:007";
  const std::wstring forged =
      forgedStamp +
      L" | [INFO] |  |  |  |  |  |  | 4242 | Kestrel Helper: started forged as process 4242";
  const struct {
    const char* name;
    std::wstring reference;
    std::wstring escaped;
  } cases[] = {
      {"CR LF", L"&#13;&#10;", L"\\x0d\\x0a"},
      {"LF", L"&#10;", L"\\x0a"},
      {"tab", L"&#9;", L"\\x09"},
      {"next line (C1)", L"&#x85;", L"\\x85"},
      {"control sequence introducer (C1)", L"&#x9b;2J", L"\\x9b2J"},
      {"line separator", L"&#x2028;", L"\\u2028"},
      {"paragraph separator", L"&#x2029;", L"\\u2029"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::wstring document =
        L"<action><actionType>createProcess</actionType><actionArgs><execPath>missing-program" +
        c.reference + forged + L"</execPath></actionArgs></action>";
    EXPECT_EQ(helper_.exchange(document), kFail);
  }
  helper_.send(L"Terminate channel");
  helper_.expectExitZero();

  const std::vector<std::wstring> lines = helper_.logLines();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t naming = 0;
    for (const std::wstring& line : lines) {
      if (line.find(L"missing-program" + c.escaped + forgedStamp) != std::wstring::npos &&
          line.find(L"started forged as process 4242") != std::wstring::npos) {
        ++naming;
      }
    }
    EXPECT_EQ(naming, 1u);
  }
  for (const std::wstring& line : lines)
    EXPECT_NE(line.compare(0, forgedStamp.size(), forgedStamp), 0) << "a forged line: " << line;
  EXPECT_TRUE(logIsWhole(helper_.logPath()));
}

// A program in a folder that a user other than the administrator and the
// client could change is not started: that user could swap what it finds
// beside itself while it runs elevated.
TEST_F(SessionTest, ProgramInAFolderOfAnotherUserIsRefused) {
  helper_.expectSignedHandshake();
  ScopedTempDir work;
  const std::wstring folder = work.file(L"others");
  ASSERT_EQ(util::createDirectoryTree(folder), 0);
  const std::wstring program = inFolder(folder, testing_support::programName(L"probe"));
  std::filesystem::copy_file(std::filesystem::path(signedProbe(L"norvale")),
                             std::filesystem::path(program));
  if (util::fileExists(signedProbe(L"norvale") + L".sig"))
    std::filesystem::copy_file(std::filesystem::path(signedProbe(L"norvale") + L".sig"),
                               std::filesystem::path(program + L".sig"));
  const bool given = app_test::giveFolderToAnotherUser(folder);
  if (app_test::kFolderOwnersChecked && !given)
    GTEST_SKIP() << "giving a folder to another user needs root";

  Output out = parseOutput(helper_.exchange(actionDocument(program, L"true", Args{L"--exit=3"})));
  EXPECT_EQ(out.result, given ? L"Fail" : L"Success");
  EXPECT_EQ(out.retCode, given ? L"(none)" : L"3");
  EXPECT_EQ(helper_.logHasPrefix(errorEntry(L"Kestrel Helper: " + program +
                                            L" was refused: its place is not safe: ")),
            given);
  helper_.send(L"Terminate channel");
  helper_.expectExitZero();
}

TEST_F(SessionTest, TwoPacketsAreAnsweredInOrder) {
  helper_.expectSignedHandshake();
  helper_.send(actionDocument(signedProbe(L"norvale"), L"true", Args{L"--exit=5", L"--sleep=300"}));
  helper_.send(actionDocument(signedProbe(L"norvale"), L"true", Args{L"--exit=6"}));
  ClientPacket first, second;
  ASSERT_EQ(ClientResult::kOk, helper_.read(first));
  ASSERT_EQ(ClientResult::kOk, helper_.read(second));
  EXPECT_EQ(parseOutput(first.text).retCode, L"5");
  EXPECT_EQ(parseOutput(second.text).retCode, L"6");
  helper_.send(L"Terminate channel");
  helper_.expectExitZero();
}

TEST_F(SessionTest, TerminateEndsTheHelperWithPacketsQueuedBehind) {
  helper_.expectSignedHandshake();
  ScopedTempDir work;
  const std::wstring argsFile = work.file(L"never.txt");
  // One write, so the action is queued behind the termination text before
  // the helper can act on it; a second send could find the pipe closed.
  const std::string both =
      kestrel_client::encodePacket(kTypeSession, kTag, L"Terminate channel") +
      kestrel_client::encodePacket(
          kTypeSession, kTag,
          actionDocument(signedProbe(L"norvale"), L"true", Args{L"--args-file=" + argsFile}));
  ASSERT_EQ(ClientResult::kOk, helper_.client().sendRaw(both, kWaitMs));
  helper_.expectExitZero();
  ClientPacket packet;
  EXPECT_NE(ClientResult::kOk, helper_.read(packet, 1000));
  EXPECT_FALSE(util::fileExists(argsFile));
}

// Whenever the channel ends itself, the log says why.
TEST_F(SessionTest, ClientClosingItsPipesEndsTheHelper) {
  helper_.expectSignedHandshake();
  helper_.client().close();
  helper_.expectExitZero();
  EXPECT_FALSE(helper_.logHas(kClosing));
  EXPECT_TRUE(
      helper_.logHas(errorEntry(L"Kestrel Helper: the channel to the client was dropped: "
                                L"the client closed its end of the pipes")));
}

// A client that ends the session with the termination text and then closes
// its pipes has dropped nothing: no such line.
TEST_F(SessionTest, ClientEndingTheSessionLogsNoDrop) {
  helper_.expectSignedHandshake();
  helper_.send(L"Terminate channel");
  helper_.client().close();
  helper_.expectExitZero();
  EXPECT_FALSE(
      helper_.logHas(errorEntry(L"Kestrel Helper: the channel to the client was dropped: "
                                L"the client closed its end of the pipes")));
}

TEST_F(SessionTest, PacketStalledHalfWayEndsTheHelperWithTheReason) {
  helper_.expectSignedHandshake();
  const std::string packet = kestrel_client::encodePacket(kTypeSession, kTag, L"<msg/>");
  ASSERT_EQ(ClientResult::kOk, helper_.client().sendRaw(packet.substr(0, 14), kWaitMs));
  helper_.expectExitZero();
  EXPECT_TRUE(
      helper_.logHas(errorEntry(L"Kestrel Helper: the channel to the client was dropped: "
                                L"the client did not send the rest of a packet in time")));
}

TEST_F(SessionTest, ReinitMovesToNewPipesWithAFullHandshake) {
  helper_.expectSignedHandshake();
  const std::wstring newName = uniquePipeName();
  ClientChannel second;
  ASSERT_EQ(ClientResult::kOk, second.create(newName));
  helper_.send(msgDocument({{L"msgId", L"REINIT"}, {L"pipeName", newName}}));
  ASSERT_EQ(ClientResult::kOk, second.waitForHelper(kWaitMs));
  std::wstring response = helper_.handshake(second);
  EXPECT_EQ(msgField(response, L"signStatus"), L"true");
  // The old pipes are gone; the new ones carry the actions.
  ClientPacket packet;
  EXPECT_NE(ClientResult::kOk, helper_.read(packet, 500));
  ASSERT_EQ(ClientResult::kOk,
            second.sendPacket(kTypeSession, kTag,
                              actionDocument(signedProbe(L"norvale"), L"true", Args{L"--exit=7"}),
                              kWaitMs));
  ASSERT_EQ(ClientResult::kOk, second.readPacket(packet, kWaitMs));
  EXPECT_EQ(parseOutput(packet.text).retCode, L"7");
  ASSERT_EQ(ClientResult::kOk,
            second.sendPacket(kTypeSession, kTag, L"Terminate channel", kWaitMs));
  helper_.expectExitZero();
  EXPECT_TRUE(helper_.logHas(kClosing));
}

// A REINIT name that is empty, or could lead the pipe path out of the pipe
// namespace, is refused like a missing one: the session ends.
class ReinitNameTest : public SessionTest, public testing::WithParamInterface<std::wstring> {};

TEST_P(ReinitNameTest, ThatIsNotAPlainNameEndsTheSession) {
  helper_.expectSignedHandshake();
  helper_.send(msgDocument({{L"msgId", L"REINIT"}, {L"pipeName", GetParam()}}));
  helper_.expectExitZero();
  const LogEntries expected = {
      errorEntry(L"Kestrel Helper: the pipe name in REINIT holds a slash, a backslash or a "
                 L"control character, or is too long"),
      kClosing,
      errorEntry(L"Kestrel Helper: Problem initializing Communication Channel. Quitting."),
      errorEntry(L"Kestrel Helper: createIPCChannel failed !"), kHandshakeFailed};
  const LogEntries log = helper_.log();
  ASSERT_GE(log.size(), expected.size());
  EXPECT_EQ(LogEntries(log.end() - expected.size(), log.end()), expected);
}

INSTANTIATE_TEST_SUITE_P(Names,
                         ReinitNameTest,
                         testing::Values(L"", L"..\\UNC\\localhost\\pipe\\x", L"a/b"));

TEST_F(SessionTest, FirstPacketThatIsNotAuthFailsTheHandshake) {
  ClientPacket sync;
  ASSERT_EQ(ClientResult::kOk, helper_.read(sync));
  helper_.send(actionDocument(signedProbe(L"norvale"), L"true", Args{}));
  // The helper may already have failed the handshake and closed its end, so
  // this second send is allowed to fail; what matters is that no AUTH_RESP
  // comes back.
  helper_.client().sendPacket(kTypeSession, kTag, authDocument(), 1000);
  ClientPacket packet;
  EXPECT_NE(ClientResult::kOk, helper_.read(packet, 2000));
  helper_.expectExitZero();
  EXPECT_TRUE(helper_.logHas(errorEntry(L"Kestrel Helper: Validation of AUTH pkt failed!")));
  EXPECT_TRUE(helper_.logHas(kHandshakeFailed));
}

TEST_F(SessionTest, LateAuthGetsNoResponse) {
  ClientPacket sync;
  ASSERT_EQ(ClientResult::kOk, helper_.read(sync));
  std::this_thread::sleep_for(std::chrono::seconds(6));
  helper_.client().sendPacket(kTypeSession, kTag, authDocument(), 1000);
  ClientPacket packet;
  EXPECT_NE(ClientResult::kOk, helper_.read(packet, 2000));
  helper_.expectExitZero();
  EXPECT_TRUE(helper_.logHas(errorEntry(L"Kestrel Helper: Didnt recieve AUTH pkt in 5 secs!")));
}

// Child: an unsigned client. Exit 0 when the helper answered signStatus
// "false" and then ended by itself with exit code 0.
int unsignedClientChild(const std::vector<std::wstring>&) {
  ComApartment apartment;
  if (!apartment.ok())
    return 6;
  HelperProcess helper;
  helper.start();
  if (testing::Test::HasFatalFailure())
    return 2;
  std::wstring response = helper.handshake();
  if (msgField(response, L"signStatus") != L"false")
    return 3;
  auto result = helper.waitForExit();
  if (result.timedOut || result.exitCode != 0)
    return 4;
  if (!helper.logHas(errorEntry(L"Kestrel Helper: Client process validation failed!")))
    return 5;
  // The cause, beside the program it was found in.
  const std::wstring start = L"Kestrel Helper: the client's program ";
  const std::wstring end = L" was refused: no signature";
  const std::wstring program = util::fileNameOf(util::ownProgramPath());
  for (const LogEntry& entry : helper.log()) {
    const std::wstring& text = entry.message;
    if (entry.level == kiln::kLogError && text.compare(0, start.size(), start) == 0 &&
        text.size() > start.size() + end.size() &&
        text.compare(text.size() - end.size(), end.size(), end) == 0 &&
        text.find(program) != std::wstring::npos) {
      return 0;
    }
  }
  return 7;
}
KESTREL_TEST_CHILD(unsigned_client, unsignedClientChild);

TEST(UnsignedClientTest, GetsSignStatusFalseAndTheHelperEnds) {
  auto result =
      testing_support::runProgram(testing_support::builtProgram(L"session_test"),
                                  testing_support::childArgs("unsigned_client", {}), {}, 60000);
  ASSERT_TRUE(result.started);
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitCode, 0u);
}

// Another local user who got hold of a pipe name: creates the pipes itself
// (as the unprivileged user where this test can become one), answers SYNC
// with an AUTH naming args[1] ("self": its own id, "selfhex": its own id in
// hexadecimal) and reports the helper's verdict: exit 0 for signStatus
// "false", 1 for "true", 10 and above for an exchange that broke. Once both
// pipes exist it creates the file args[3], as a client must have both
// before the helper looks for them.
int intruderChild(const std::vector<std::wstring>& args) {
  if (args.size() != 4)
    return 10;
  ComApartment apartment;
  if (!apartment.ok())
    return 15;
  if (args[2] == L"drop")
    testing_support::dropToUnprivilegedUser();
  ClientChannel channel;
  ClientPacket packet;
  if (channel.create(args[0]) != ClientResult::kOk)
    return 11;
  testing_support::writeFileBytes(args[3], "ready");
  if (channel.waitForHelper(kWaitMs) != ClientResult::kOk ||
      channel.readPacket(packet, kWaitMs) != ClientResult::kOk)
    return 12;
  std::wstring pid = args[1];
  if (pid == L"self") {
    pid = std::to_wstring(util::currentProcessId());
  } else if (pid == L"selfhex") {
    wchar_t text[16];
    std::swprintf(text, 16, L"0x%x", static_cast<unsigned>(util::currentProcessId()));
    pid = text;
  }
  if (channel.sendPacket(kTypeSession, kTag, authDocument(pid), kWaitMs) != ClientResult::kOk ||
      channel.readPacket(packet, kWaitMs) != ClientResult::kOk)
    return 13;
  const std::wstring signStatus = msgField(packet.text, L"signStatus");
  return signStatus == L"false" ? 0 : signStatus == L"true" ? 1 : 14;
}
KESTREL_TEST_CHILD(intruder, intruderChild);

// The intruder child with its arguments; started() once its pipes exist.
class Intruder {
 public:
  Intruder(const std::wstring& pipeName, const std::wstring& pid, bool drop) {
    // Writable for the unprivileged user the intruder may become.
    std::error_code error;
    std::filesystem::permissions(folder_.path(), std::filesystem::perms::all,
                                 std::filesystem::perm_options::replace, error);
    const std::wstring ready = folder_.file(L"ready");
    process_ = std::make_unique<ChildProcess>(
        util::ownProgramPath(),
        testing_support::childArgs("intruder", {pipeName, pid, drop ? L"drop" : L"stay", ready}),
        std::map<std::wstring, std::wstring>());
    const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (process_->started() && !util::fileExists(ready) &&
           std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ready_ = util::fileExists(ready);
  }
  bool started() const { return ready_; }
  ChildProcess& process() { return *process_; }

 private:
  ScopedTempDir folder_;
  std::unique_ptr<ChildProcess> process_;
  bool ready_ = false;
};

// Logged at ERROR (helper_session.cpp).
LogEntry intruderMismatch(uint32_t intruder, uint32_t client) {
  return errorEntry(L"Kestrel Helper: the pipes belong to process " + std::to_wstring(intruder) +
                    L", not to the client process " + std::to_wstring(client));
}

// The client is waiting for its helper when another process creates the
// pipes first: the helper, whose parent is the signed client, must not lend
// the parent's identity to whoever holds the pipes.
TEST_F(PeerIdentityTest, PipesOfAnotherProcessAreRefused) {
  HelperProcess helper;
  Intruder intruder(helper.pipeName(), std::to_wstring(util::currentProcessId()), true);
  ASSERT_TRUE(intruder.started());
  helper.launch();
  testing_support::ChildResult verdict = intruder.process().wait(kHelperExitMs);
  EXPECT_FALSE(verdict.timedOut);
  EXPECT_EQ(verdict.exitCode, 0u) << "1: the helper trusted the other process's pipes";
  helper.expectExitZero();
  EXPECT_TRUE(helper.logHas(intruderMismatch(intruder.process().pid(), util::currentProcessId())));
}

// After a REINIT the message names the client, so the pid it names must be
// the process that holds the new pipes, and that process must run as the
// same user as the first client.
TEST_F(PeerIdentityTest, AfterReinitTheProcessOnTheNewPipesIsChecked) {
  const bool otherUser = testing_support::canDropToUnprivilegedUser();
  const struct {
    const char* what;
    std::wstring pid;
    bool drop;
    bool trusted;
    LogEntry logged;  // the start of an entry the refusal logs
  } cases[] = {
      {"names the signed client", std::to_wstring(util::currentProcessId()), true, false,
       errorEntry(L"Kestrel Helper: the pipes belong to process ")},
      // This test's executable is signed, so only the user can tell them
      // apart; under Wine every process runs as one user.
      {"names itself, as another user", L"self", true, !otherUser,
       errorEntry(L"Kestrel Helper: the client after REINIT runs as user ")},
      {"names itself in hexadecimal", L"selfhex", false, false,
       errorEntry(L"Kestrel Helper: the pipes belong to process ")},
      {"names itself, as the same user", L"self", false, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HelperProcess helper;
    helper.start();
    ASSERT_FALSE(testing::Test::HasFatalFailure());
    helper.expectSignedHandshake();
    const std::wstring newName = uniquePipeName();
    Intruder intruder(newName, c.pid, c.drop);
    ASSERT_TRUE(intruder.started());
    helper.send(msgDocument({{L"msgId", L"REINIT"}, {L"pipeName", newName}}));
    testing_support::ChildResult verdict = intruder.process().wait(kHelperExitMs);
    EXPECT_FALSE(verdict.timedOut);
    EXPECT_EQ(verdict.exitCode, c.trusted ? 1u : 0u);
    helper.expectExitZero();
    if (!c.trusted) {
      EXPECT_TRUE(helper.logHasPrefix(c.logged));
    }
  }
}

// Before any REINIT the helper checks its parent, whatever process the
// message names: an AUTH naming an unsigned process changes nothing.
TEST_F(SessionTest, FirstHandshakeChecksTheParentNotTheNamedProcess) {
  ChildProcess unsignedProgram(signedProbe(L"unsigned"), {L"--sleep=60000"}, {});
  ASSERT_TRUE(unsignedProgram.started());
  ClientPacket packet;
  ASSERT_EQ(ClientResult::kOk, helper_.read(packet));
  helper_.send(authDocument(std::to_wstring(unsignedProgram.pid())));
  ASSERT_EQ(ClientResult::kOk, helper_.read(packet));
  EXPECT_EQ(msgField(packet.text, L"signStatus"), L"true");
  helper_.send(L"Terminate channel");
  helper_.expectExitZero();
}

// A client whose own program file is unsigned deletes it and plants a
// signed program, and its signature, at the name the kernel then reports
// for the image ("NAME (deleted)"). Exit 0 when the helper refused it for
// that reason; 7 when the system would not delete the running image.
int deletedImageClientChild(const std::vector<std::wstring>& args) {
  if (args.size() != 1)
    return 2;
  ComApartment apartment;
  if (!apartment.ok())
    return 8;
  const std::wstring self = util::ownProgramPath();
  std::error_code error;
  if (!std::filesystem::remove(self, error))
    return 7;
  const std::wstring planted = self + L" (deleted)";
  if (!std::filesystem::copy_file(args[0], planted, error) ||
      !std::filesystem::copy_file(args[0] + L".sig", planted + L".sig", error))
    return 3;
  HelperProcess helper;
  helper.start();
  if (testing::Test::HasFatalFailure())
    return 4;
  if (msgField(helper.handshake(), L"signStatus") != L"false")
    return 5;
  helper.waitForExit();
  return helper.logHasPrefix(errorEntry(L"Kestrel Helper: the program file of process ")) ? 0 : 6;
}
KESTREL_TEST_CHILD(deleted_image_client, deletedImageClientChild);

TEST_F(PeerIdentityTest, ARunningImageIsVerifiedNotTheNameItHadOnDisk) {
  ScopedTempDir folder;
  const std::wstring copy = folder.file(testing_support::programName(L"deleting-client"));
  std::error_code error;
  ASSERT_TRUE(
      std::filesystem::copy_file(testing_support::builtProgram(L"session_test"), copy, error))
      << error.message();
  std::filesystem::permissions(copy, std::filesystem::perms::owner_exec,
                               std::filesystem::perm_options::add, error);
  auto result = testing_support::runProgram(
      copy, testing_support::childArgs("deleted_image_client", {signedProbe(L"norvale")}), {},
      60000);
  ASSERT_TRUE(result.started);
  EXPECT_FALSE(result.timedOut);
  // Where the system will not delete a running image, there is no deleted
  // image to plant a name for.
  EXPECT_EQ(result.exitCode, app_test::kRunningImageCanBeDeleted ? 0u : 7u);
}

// Whether a log file is whole: its mark, UTF-16 without a lone surrogate,
// and nothing but complete lines, each starting with its time stamp.
testing::AssertionResult logIsWhole(const std::wstring& path) {
  const std::string bytes = testing_support::readFileBytes(path);
  if (bytes.size() < 2 || bytes.compare(0, 2, "\xFF\xFE") != 0 || bytes.size() % 2 != 0)
    return testing::AssertionFailure() << "no mark, or an odd length: " << bytes.size();
  std::u16string units;
  for (size_t i = 2; i < bytes.size(); i += 2) {
    units += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                   (static_cast<unsigned char>(bytes[i + 1]) << 8));
  }
  for (size_t i = 0; i < units.size(); ++i) {
    const bool high = units[i] >= 0xD800 && units[i] <= 0xDBFF;
    const bool low = units[i] >= 0xDC00 && units[i] <= 0xDFFF;
    if (low || (high && (i + 1 == units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF)))
      return testing::AssertionFailure() << "a lone surrogate at unit " << i;
    if (high)
      ++i;
  }
  if (!units.empty() && units.compare(units.size() - 2, 2, u"\r\n") != 0)
    return testing::AssertionFailure() << "the last line is cut";
  for (const std::wstring& line : testing_support::readLogLines(path)) {
    // "07/06/13 14:05:09:007 | [LEVEL] | ..."
    if (line.size() < 24 || line[2] != L'/' || line[5] != L'/' || line[8] != L' ' ||
        line.compare(21, 3, L" | ") != 0)
      return testing::AssertionFailure() << "a line without its time stamp";
  }
  return testing::AssertionSuccess();
}

// The client dies at each step of the session: the helper must end by
// itself, with exit code 0, and leave a whole log. A killed client's pipes
// are closed by the system with whatever was half written in them, which is
// what closing them here does.
TEST_F(ClientDiesTest, HelperEndsAndItsLogIsWhole) {
  const std::string auth = kestrel_client::encodePacket(kTypeSession, kTag, authDocument());
  const std::string action = kestrel_client::encodePacket(
      kTypeSession, kTag, actionDocument(signedProbe(L"norvale"), L"true", Args{L"--sleep=300"}));
  const struct {
    const char* step;
    bool handshake;     // SYNC, AUTH and AUTH_RESP first
    std::string bytes;  // then these, and the client dies
  } cases[] = {
      {"before SYNC is read", false, ""},
      {"after SYNC", false, "(read SYNC)"},
      {"in the middle of AUTH's header", false, auth.substr(0, 5)},
      {"in the middle of AUTH's payload", false, auth.substr(0, auth.size() / 2)},
      {"after AUTH_RESP", true, ""},
      {"in the middle of an action", true, action.substr(0, action.size() / 2)},
      {"while a waited program runs", true, action},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    HelperProcess helper;
    helper.start();
    ASSERT_FALSE(testing::Test::HasFatalFailure());
    if (c.handshake) {
      EXPECT_EQ(msgField(helper.handshake(), L"signStatus"), L"true");
    }
    ClientPacket sync;
    if (c.bytes == "(read SYNC)") {
      EXPECT_EQ(ClientResult::kOk, helper.read(sync));
    } else if (!c.bytes.empty()) {
      EXPECT_EQ(ClientResult::kOk, helper.client().sendRaw(c.bytes, kWaitMs));
    }
    helper.client().close();
    helper.expectExitZero();
    EXPECT_TRUE(logIsWhole(helper.logPath()));
  }
}

// A long session leaves the helper as it was after its first hundred
// requests: no descriptor, handle or thread more, and no memory growth
// beyond the allocator's slack.
TEST_F(SoakTest, TenThousandRequestsLeaveNothingBehind) {
  constexpr int kRequests = 10000;
  constexpr uint64_t kMemorySlack = 4 * 1024 * 1024;
  // In the sanitizer build, memory the helper frees is held back in
  // AddressSanitizer's quarantine, which would read as growth; other builds
  // ignore the variable.
  HelperProcess helper(std::map<std::wstring, std::wstring>{
      {L"ASAN_OPTIONS", L"quarantine_size_mb=0:detect_leaks=1"}});
  helper.start();
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  helper.expectSignedHandshake();
  const std::wstring cheap = L"<action><actionType>none</actionType></action>";
  const std::wstring start = actionDocument(signedProbe(L"norvale"), L"true", Args{L"--exit=5"});
  testing_support::ProcessResources early;
  for (int i = 1; i <= kRequests; ++i) {
    // Every hundredth request starts and waits for a program.
    const bool starts = i % 100 == 0;
    const std::wstring answer = helper.exchange(starts ? start : cheap);
    if (starts) {
      ASSERT_EQ(parseOutput(answer).retCode, L"5") << "request " << i;
    } else {
      ASSERT_EQ(answer, kFail) << "request " << i;
    }
    if (i == 100) {
      ASSERT_TRUE(testing_support::readProcessResources(helper.pid(), early));
    }
  }
  testing_support::ProcessResources late;
  ASSERT_TRUE(testing_support::readProcessResources(helper.pid(), late));
  EXPECT_EQ(late.handles, early.handles);
  EXPECT_EQ(late.threads, early.threads);
  EXPECT_LE(late.residentBytes, early.residentBytes + kMemorySlack)
      << "after 100: " << early.residentBytes << ", after " << kRequests << ": "
      << late.residentBytes;
  helper.send(L"Terminate channel");
  helper.expectExitZero();
}

}  // namespace
