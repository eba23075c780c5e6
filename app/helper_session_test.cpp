// The session's rules, driven over a scripted channel with a verifier the
// test sets up: no helper process, no pipes, no signed client.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/helper_session.h"
#include "ipc/comm_bridge.h"
#include "protocol/client_documents.h"
#include "protocol/wire_format.h"
#include "tests/support/com_test.h"
#include "tests/support/scripted_transport.h"
#include "tests/support/watchdog.h"
#include "trust/auth_token.h"
#include "util/pinned_process.h"
#include "util/process_info.h"
#include "util/text.h"

namespace {

using testing_support::ReadStep;
using testing_support::ScriptedTransport;
using testing_support::TransportLog;

// A fixed moment, so that a token's minute never turns over mid-test.
const UtcTime kNow = 134100000000000000ull;

// One packet as the client writes it.
std::string packetBytes(const std::wstring& text) {
  const std::string payload = util::toUtf8(text) + '\0';
  uint8_t header[wire::kHeaderSize];
  wire::encodeHeader(
      {wire::kSessionPacketType, wire::kSessionPacketTag, static_cast<uint32_t>(payload.size())},
      header);
  return std::string(reinterpret_cast<const char*>(header), wire::kHeaderSize) + payload;
}

std::wstring authText(UtcTime tokenTime) {
  return kestrel_client::buildAuthDocument(computeAuthToken(tokenTime), util::currentProcessId());
}

// New channels over one scripted transport log: what a REINIT reconnects to
// is scripted in the same place.
class ScriptedSessionChannel : public SessionChannel {
 public:
  explicit ScriptedSessionChannel(std::shared_ptr<TransportLog> log) : log_(std::move(log)) {}

  CommBridgeImpl& channel() override {
    if (!channel_) {
      ChannelTiming timing;
      std::shared_ptr<TransportLog> log = log_;
      timing.now = [log] { return log->now(); };
      channel_ = std::make_unique<CommBridgeImpl>(std::make_unique<ScriptedTransport>(log_),
                                                  CommBridgeImpl::kReadPipeOpenAttempts, timing);
    }
    return *channel_;
  }
  void drop() override {
    channel_.reset();
    ++drops;
  }

  int drops = 0;

 private:
  std::shared_ptr<TransportLog> log_;
  std::unique_ptr<CommBridgeImpl> channel_;
};

// The system's answers, set by the test. Tokens are checked by the real
// rule, at kNow.
class FakeVerifier : public PeerVerifier {
 public:
  bool runsAsAdmin() override { return admin; }
  bool isTokenValid(const std::wstring& token) override { return validateAuthToken(token, kNow); }
  Expected beginFirstClientCheck(uint32_t& parentPid) override {
    ++checksBegun;
    parentPid = util::currentProcessId();
    return Expected::kParent;
  }
  void endClientCheck() override { ++checksEnded; }
  bool isClientTrusted(const util::PinnedProcess& peer) override {
    EXPECT_EQ(peer.pid(), util::currentProcessId());
    return trusted;
  }

  bool admin = true;
  bool trusted = true;
  int checksBegun = 0;
  int checksEnded = 0;
};

class HelperSessionTest : public testing_support::ComTest {
 protected:
  void SetUp() override {
    ComTest::SetUp();
    // Both pipes are held by this process.
    log_->peer = [](ipc::PipeEnd, util::PinnedProcess& process) {
      return util::pinProcess(util::currentProcessId(), process);
    };
    session_.setPipeName(L"first");
  }

  void script(const std::vector<std::wstring>& texts) {
    std::lock_guard<std::mutex> lock(log_->lock);
    for (const std::wstring& text : texts)
      log_->reads.push_back(testing_support::chunk(packetBytes(text)));
    log_->changed.notify_all();
  }

  // The texts the session sent, in order.
  std::vector<std::wstring> sent() {
    std::lock_guard<std::mutex> lock(log_->lock);
    std::vector<std::wstring> texts;
    const std::string& bytes = log_->written;
    size_t at = 0;
    while (bytes.size() - at >= wire::kHeaderSize) {
      const wire::PacketHeader header =
          wire::decodeHeader(reinterpret_cast<const uint8_t*>(bytes.data() + at));
      EXPECT_EQ(header.type, wire::kSessionPacketType);
      EXPECT_EQ(header.tag, wire::kSessionPacketTag);
      at += wire::kHeaderSize;
      if (header.payloadLength == 0 || bytes.size() - at < header.payloadLength) {
        ADD_FAILURE() << "cut packet";
        break;
      }
      std::wstring text;
      EXPECT_TRUE(util::fromUtf8(bytes.substr(at, header.payloadLength - 1), text));
      texts.push_back(text);
      at += header.payloadLength;
    }
    EXPECT_EQ(at, bytes.size());
    return texts;
  }

  // The msgId of each control message sent, "output" for an output document.
  std::vector<std::wstring> sentKinds() {
    std::vector<std::wstring> kinds;
    for (const std::wstring& text : sent()) {
      kestrel_client::ActionOutput output;
      std::wstring msgId;
      if (kestrel_client::readMessageId(text, msgId))
        kinds.push_back(msgId);
      else if (kestrel_client::parseActionOutput(text, output))
        kinds.push_back(L"output:" + output.result);
      else
        kinds.push_back(L"?" + text);
    }
    return kinds;
  }

  kestrel_client::AuthResponse authResponse() {
    kestrel_client::AuthResponse response;
    for (const std::wstring& text : sent()) {
      if (kestrel_client::parseAuthResponse(text, response))
        return response;
    }
    ADD_FAILURE() << "no AUTH_RESP sent";
    return response;
  }

  testing_support::Watchdog watchdog_{std::chrono::seconds(60)};
  std::shared_ptr<TransportLog> log_ = std::make_shared<TransportLog>();
  ScriptedSessionChannel channel_{log_};
  FakeVerifier verifier_;
  HelperSession session_{channel_, verifier_};
};

using Kinds = std::vector<std::wstring>;

// What the first packet after SYNC and the system's answers make of the
// handshake.
TEST_F(HelperSessionTest, HandshakeOutcomes) {
  const struct {
    const char* name;
    std::wstring firstPacket;
    bool admin;
    bool trusted;
    HandshakeOutcome outcome;
    Kinds sent;
    const wchar_t* eStatus;
    const wchar_t* signStatus;
  } cases[] = {
      {"token of this minute", authText(kNow), true, true, HandshakeOutcome::kTrusted,
       Kinds{L"SYNC", L"AUTH_RESP"}, L"true", L"true"},
      {"token of the previous minute", authText(kNow - kUtcTicksPerMinute), true, true,
       HandshakeOutcome::kTrusted, Kinds{L"SYNC", L"AUTH_RESP"}, L"true", L"true"},
      {"not run as administrator", authText(kNow), false, true, HandshakeOutcome::kTrusted,
       Kinds{L"SYNC", L"AUTH_RESP"}, L"false", L"true"},
      {"unsigned client", authText(kNow), true, false, HandshakeOutcome::kUntrusted,
       Kinds{L"SYNC", L"AUTH_RESP"}, L"true", L"false"},
      {"token two minutes old", authText(kNow - 2 * kUtcTicksPerMinute), true, true,
       HandshakeOutcome::kBadAuth, Kinds{L"SYNC"}, nullptr, nullptr},
      {"token of the next minute", authText(kNow + kUtcTicksPerMinute), true, true,
       HandshakeOutcome::kBadAuth, Kinds{L"SYNC"}, nullptr, nullptr},
      {"an action first", L"<action><actionType>createProcess</actionType></action>", true, true,
       HandshakeOutcome::kBadAuth, Kinds{L"SYNC"}, nullptr, nullptr},
      {"not XML", L"AUTH", true, true, HandshakeOutcome::kBadAuth, Kinds{L"SYNC"}, nullptr,
       nullptr},
      {"the termination text", wire::kTerminateChannelText, true, true, HandshakeOutcome::kBadAuth,
       Kinds{L"SYNC"}, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_ = std::make_shared<TransportLog>();
    log_->peer = [](ipc::PipeEnd, util::PinnedProcess& process) {
      return util::pinProcess(util::currentProcessId(), process);
    };
    ScriptedSessionChannel channel(log_);
    FakeVerifier verifier;
    verifier.admin = c.admin;
    verifier.trusted = c.trusted;
    HelperSession session(channel, verifier);
    session.setPipeName(L"first");
    script({c.firstPacket});
    EXPECT_EQ(session.handShakeWithClient(), c.outcome);
    // A refused client loses its channel at once.
    EXPECT_EQ(channel.drops, c.outcome == HandshakeOutcome::kTrusted ? 0 : 1);
    channel.drop();
    EXPECT_EQ(sentKinds(), c.sent);
    if (c.eStatus != nullptr) {
      EXPECT_EQ(authResponse().eStatus, c.eStatus);
      EXPECT_EQ(authResponse().signStatus, c.signStatus);
      EXPECT_EQ(session.state().clientSigned, c.trusted);
    }
    EXPECT_EQ(session.state().isAdmin, c.admin);
    EXPECT_EQ(verifier.checksBegun, verifier.checksEnded);
  }
}

// AUTH must come within five seconds of SYNC; one that comes later is
// never answered.
TEST_F(HelperSessionTest, LateAuthIsNotWaitedFor) {
  EXPECT_EQ(session_.handShakeWithClient(), HandshakeOutcome::kNoAuth);
  EXPECT_EQ(channel_.drops, 1);
  script({authText(kNow)});
  EXPECT_EQ(sentKinds(), Kinds{L"SYNC"});
}

// After the termination text nothing more is read or answered.
TEST_F(HelperSessionTest, NothingIsServedAfterTerminate) {
  const std::wstring action = L"<action><actionType>unknown</actionType></action>";
  script({authText(kNow), action, wire::kTerminateChannelText, action});
  ASSERT_EQ(session_.handShakeWithClient(), HandshakeOutcome::kTrusted);
  EXPECT_EQ(session_.servePackets(), LoopEnd::kTerminated);
  EXPECT_EQ(sentKinds(), (Kinds{L"SYNC", L"AUTH_RESP", L"output:Fail"}));
}

// REINIT closes the channel and starts a new handshake on the pipes it
// names; the client there is checked by the pid it gives, not as the
// helper's parent, and the loop then serves it.
TEST_F(HelperSessionTest, ReinitReconnectsToTheNamedPipes) {
  script({authText(kNow), L"<msg><msgId>REINIT</msgId><pipeName>second</pipeName></msg>"});
  // The second client speaks once the helper has greeted it.
  // The log holds the hook: a plain pointer, or the two would keep each
  // other alive.
  TransportLog* log = log_.get();
  log_->onWrite = [log](int call, size_t asked) {
    // Writes: SYNC, AUTH_RESP, then SYNC on the new pipes.
    if (call == 2) {
      log->reads.push_back(testing_support::chunk(packetBytes(authText(kNow))));
      log->reads.push_back(
          testing_support::chunk(packetBytes(L"<action><actionType>x</actionType></action>")));
      log->reads.push_back(testing_support::chunk(packetBytes(wire::kTerminateChannelText)));
      log->changed.notify_all();
    }
    return testing_support::WriteReply{true, asked};
  };
  session_.run();
  EXPECT_TRUE(session_.state().reinitRequested);
  EXPECT_EQ(session_.state().pipeName, L"second");
  EXPECT_EQ(sentKinds(), (Kinds{L"SYNC", L"AUTH_RESP", L"SYNC", L"AUTH_RESP", L"output:Fail"}));
  EXPECT_EQ(verifier_.checksBegun, 1);
  std::lock_guard<std::mutex> lock(log_->lock);
  const std::vector<std::wstring> expected = {L"\\\\.\\pipe\\first_OUT", L"\\\\.\\pipe\\first_IN",
                                              L"\\\\.\\pipe\\second_OUT",
                                              L"\\\\.\\pipe\\second_IN"};
  EXPECT_EQ(log_->openedPaths, expected);
}

// A REINIT naming no usable pipe ends the session: the reconnect fails.
TEST_F(HelperSessionTest, ReinitToABadPipeNameEndsTheSession) {
  script({authText(kNow), L"<msg><msgId>REINIT</msgId><pipeName>..\\x</pipeName></msg>"});
  session_.run();
  EXPECT_TRUE(session_.state().reinitRequested);
  EXPECT_EQ(sentKinds(), (Kinds{L"SYNC", L"AUTH_RESP"}));
  std::lock_guard<std::mutex> lock(log_->lock);
  EXPECT_EQ(log_->openedPaths.size(), 2u);
}

}  // namespace
