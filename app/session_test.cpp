// End-to-end tests of the helper: this test executable plays the client. It
// creates the pipes, starts the built helper and speaks the protocol. The
// helper checks the signature of its parent process, so ctest runs a copy of
// this executable that a fixture has signed with the test PKI; the unsigned
// build is started as a child where an unsigned client is wanted.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "app/system.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"
#include "tools/client/client_channel.h"
#include "trust/auth_token.h"
#include "util/path.h"
#include "util/text.h"
#include "xml/com_apartment.h"
#include "xml/xml_document.h"

namespace {

using kestrel_client::ClientChannel;
using kestrel_client::ClientPacket;
using kestrel_client::ClientResult;
using testing_support::ChildProcess;
using testing_support::ScopedTempDir;

constexpr int kWaitMs = 20000;
constexpr int kHelperExitMs = 30000;
constexpr uint32_t kTypeSession = 10;
constexpr uint32_t kTag = 0xFFFF;

const std::wstring kFail = L"<output><result>Fail</result></output>";
const std::wstring kSuccess = L"<output><result>Success</result></output>";

std::wstring inFolder(const std::wstring& folder, const std::wstring& name) {
  return folder + util::kPathSeparator + name;
}

std::wstring probe(const std::wstring& signer) {
  return inFolder(KESTREL_SIGNED_PROBES_DIR, testing_support::programName(L"probe-" + signer));
}

std::wstring uniquePipeName() {
  static std::atomic<int> counter{0};
  return L"kestrel-e2e-" + std::to_wstring(currentProcessId()) + L"-" + std::to_wstring(counter++);
}

std::wstring msgDocument(const std::vector<std::pair<std::wstring, std::wstring>>& fields) {
  std::wstring text = L"<msg>";
  for (const auto& f : fields)
    text += L"<" + f.first + L">" + f.second + L"</" + f.first + L">";
  return text + L"</msg>";
}

std::wstring authDocument() {
  return msgDocument({{L"msgId", L"AUTH"},
                      {L"token", computeAuthToken(currentUtcTime())},
                      {L"pid", std::to_wstring(currentProcessId())}});
}

std::wstring actionDocument(const std::wstring& path,
                            const std::vector<std::wstring>& args,
                            const std::wstring& waitForFinish) {
  std::wstring text = L"<action><actionType>createProcess</actionType><actionArgs><execPath>" +
                      path + L"</execPath>";
  if (!waitForFinish.empty())
    text += L"<waitForFinish>" + waitForFinish + L"</waitForFinish>";
  text += L"<cmdArgs>";
  for (const auto& a : args)
    text += L"<cmdArg>" + a + L"</cmdArg>";
  return text + L"</cmdArgs></actionArgs></action>";
}

// An output document read back: result, and retCode / errCode when present.
struct Output {
  std::wstring result;
  std::wstring retCode = L"(none)";
  std::wstring errCode = L"(none)";
};

Output parseOutput(const std::wstring& text) {
  ComApartment apartment;
  Output out;
  XmlDocumentPtr doc;
  EXPECT_TRUE(loadXmlFromString(text, doc)) << text;
  getNodeText(doc, L"/output/result", out.result);
  getNodeText(doc, L"/output/retCode", out.retCode);
  getNodeText(doc, L"/output/errCode", out.errCode);
  return out;
}

std::wstring msgField(const std::wstring& text, const std::wstring& name) {
  ComApartment apartment;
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

  void start() {
    ASSERT_EQ(ClientResult::kOk, client_.create(pipeName_));
    auto env = testing_support::tempFolderEnvironment(temp_.path());
    // The Linux verifier trusts only the test root.
    env[L"SSL_CERT_FILE"] = inFolder(inFolder(KESTREL_TEST_PKI_DIR, L"trust"), L"root.pem");
    env[L"SSL_CERT_DIR"] = noCertificates_.path();
    helper_ = std::make_unique<ChildProcess>(
        KESTREL_HELPER_PATH, std::vector<std::wstring>{L"--pipename=" + pipeName_}, env);
    ASSERT_TRUE(helper_->started());
    ASSERT_EQ(ClientResult::kOk, client_.waitForHelper(kWaitMs));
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

  void expectExitZero() {
    auto result = waitForExit();
    EXPECT_TRUE(result.started);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 0u);
  }

  // The messages of the log's lines, in order.
  std::vector<std::wstring> logMessages() const {
    return testing_support::logMessagesOf(
        inFolder(inFolder(temp_.path(), L"NorvaleDownload"), L"Marl_Native.log"));
  }

  bool logHas(const std::wstring& message) const {
    for (const auto& m : logMessages()) {
      if (m == message)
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
  ClientChannel client_;
  std::unique_ptr<ChildProcess> helper_;
};

class SessionTest : public testing::Test {
 protected:
  void SetUp() override {
    helper_.start();
    if (HasFatalFailure())
      return;
  }
  HelperProcess helper_;
};

TEST_F(SessionTest, HandshakeThenTerminate) {
  helper_.expectSignedHandshake();
  helper_.send(L"Terminate channel");
  helper_.expectExitZero();
  EXPECT_FALSE(helper_.logHas(L"Kestrel Helper: Closing IPC Channel"));
}

TEST_F(SessionTest, CreateProcessAnswers) {
  helper_.expectSignedHandshake();
  ScopedTempDir work;
  const std::wstring argsFile = work.file(L"args.txt");
  // Exit codes come back as signed 32-bit numbers; on Linux a process can
  // only report 0..255.
  const std::wstring minusOne =
      util::kPathSeparator == L'\\' ? std::wstring(L"-1") : std::wstring(L"255");

  struct Case {
    const char* name;
    std::wstring document;
    std::wstring result;
    std::wstring retCode;
    bool exactText;  // the plain Success/Fail texts are compared whole
  } cases[] = {
      {"started, not waited for", actionDocument(probe(L"norvale"), {L"--exit=3"}, L""), L"Success",
       L"(none)", true},
      {"waited for", actionDocument(probe(L"norvale"), {L"--exit=3"}, L"true"), L"Success", L"3",
       false},
      {"TRUE does not wait", actionDocument(probe(L"norvale"), {L"--exit=3"}, L"TRUE"), L"Success",
       L"(none)", true},
      {"negative exit code", actionDocument(probe(L"norvale"), {L"--exit=-1"}, L"true"), L"Success",
       minusOne, false},
      {"unsigned program", actionDocument(probe(L"unsigned"), {}, L"true"), L"Fail", L"(none)",
       true},
      {"another publisher", actionDocument(probe(L"other"), {}, L"true"), L"Fail", L"(none)", true},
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
  Output out = parseOutput(helper_.exchange(actionDocument(
      probe(L"norvale"), {L"--args-file=" + argsFile, L"alpha", L"beta gamma"}, L"true")));
  EXPECT_EQ(out.result, L"Success");
  EXPECT_EQ(out.retCode, L"0");
  EXPECT_EQ(
      testing_support::readFileBytes(argsFile),
      "--args-file=" + std::string(argsFile.begin(), argsFile.end()) + "\nalpha\nbeta\ngamma\n");

  helper_.send(L"Terminate channel");
  helper_.expectExitZero();
}

TEST_F(SessionTest, SignedFileThatCannotStartReportsErrorCode) {
  helper_.expectSignedHandshake();
  Output out = parseOutput(helper_.exchange(actionDocument(
      inFolder(KESTREL_ACTIONS_FILES_DIR, testing_support::programName(L"not-a-program")), {},
      L"true")));
  EXPECT_EQ(out.result, L"Fail");
  EXPECT_NE(out.errCode, L"(none)");
  EXPECT_NE(out.errCode, L"0");
  helper_.send(L"Terminate channel");
  helper_.expectExitZero();
}

TEST_F(SessionTest, TwoPacketsAreAnsweredInOrder) {
  helper_.expectSignedHandshake();
  helper_.send(actionDocument(probe(L"norvale"), {L"--exit=5", L"--sleep=300"}, L"true"));
  helper_.send(actionDocument(probe(L"norvale"), {L"--exit=6"}, L"true"));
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
  helper_.send(L"Terminate channel");
  helper_.send(actionDocument(probe(L"norvale"), {L"--args-file=" + argsFile}, L"true"));
  helper_.expectExitZero();
  ClientPacket packet;
  EXPECT_NE(ClientResult::kOk, helper_.read(packet, 1000));
  EXPECT_FALSE(util::fileExists(argsFile));
}

TEST_F(SessionTest, ClientClosingItsPipesEndsTheHelper) {
  helper_.expectSignedHandshake();
  helper_.client().close();
  helper_.expectExitZero();
  EXPECT_FALSE(helper_.logHas(L"Kestrel Helper: Closing IPC Channel"));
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
                              actionDocument(probe(L"norvale"), {L"--exit=7"}, L"true"), kWaitMs));
  ASSERT_EQ(ClientResult::kOk, second.readPacket(packet, kWaitMs));
  EXPECT_EQ(parseOutput(packet.text).retCode, L"7");
  ASSERT_EQ(ClientResult::kOk,
            second.sendPacket(kTypeSession, kTag, L"Terminate channel", kWaitMs));
  helper_.expectExitZero();
  EXPECT_TRUE(helper_.logHas(L"Kestrel Helper: Closing IPC Channel"));
}

TEST_F(SessionTest, ReinitWithEmptyPipeNameEndsTheSession) {
  helper_.expectSignedHandshake();
  helper_.send(msgDocument({{L"msgId", L"REINIT"}, {L"pipeName", L""}}));
  helper_.expectExitZero();
  const std::vector<std::wstring> expected = {
      L"Kestrel Helper: Closing IPC Channel",
      L"Kestrel Helper: Problem initializing Communication Channel. Quitting.",
      L"Kestrel Helper: createIPCChannel failed !", L"Kestrel Helper: handShakeWithClient failed!"};
  std::vector<std::wstring> messages = helper_.logMessages();
  ASSERT_GE(messages.size(), expected.size());
  EXPECT_EQ(std::vector<std::wstring>(messages.end() - expected.size(), messages.end()), expected);
}

TEST_F(SessionTest, FirstPacketThatIsNotAuthFailsTheHandshake) {
  ClientPacket sync;
  ASSERT_EQ(ClientResult::kOk, helper_.read(sync));
  helper_.send(actionDocument(probe(L"norvale"), {}, L"true"));
  // The helper may already have failed the handshake and closed its end, so
  // this second send is allowed to fail; what matters is that no AUTH_RESP
  // comes back.
  helper_.client().sendPacket(kTypeSession, kTag, authDocument(), 1000);
  ClientPacket packet;
  EXPECT_NE(ClientResult::kOk, helper_.read(packet, 2000));
  helper_.expectExitZero();
  EXPECT_TRUE(helper_.logHas(L"Kestrel Helper: Validation of AUTH pkt failed!"));
  EXPECT_TRUE(helper_.logHas(L"Kestrel Helper: handShakeWithClient failed!"));
}

TEST_F(SessionTest, LateAuthGetsNoResponse) {
  ClientPacket sync;
  ASSERT_EQ(ClientResult::kOk, helper_.read(sync));
  std::this_thread::sleep_for(std::chrono::seconds(6));
  helper_.client().sendPacket(kTypeSession, kTag, authDocument(), 1000);
  ClientPacket packet;
  EXPECT_NE(ClientResult::kOk, helper_.read(packet, 2000));
  helper_.expectExitZero();
  EXPECT_TRUE(helper_.logHas(L"Kestrel Helper: Didnt recieve AUTH pkt in 5 secs!"));
}

// Child: an unsigned client. Exit 0 when the helper answered signStatus
// "false" and then ended by itself with exit code 0.
int unsignedClientChild(const std::vector<std::wstring>&) {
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
  return helper.logHas(L"Kestrel Helper: Client process validation failed!") ? 0 : 5;
}
KESTREL_TEST_CHILD(unsigned_client, unsignedClientChild);

TEST(UnsignedClientTest, GetsSignStatusFalseAndTheHelperEnds) {
  auto result = testing_support::runProgram(
      KESTREL_UNSIGNED_SESSION_TEST, testing_support::childArgs("unsigned_client", {}), {}, 60000);
  ASSERT_TRUE(result.started);
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitCode, 0u);
}

}  // namespace
