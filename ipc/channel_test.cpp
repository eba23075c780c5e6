/*
 * Tests the helper's packet channel, CommBridgeImpl, in two ways: with the client library as the
 * peer over system pipes, and with a scripted transport whose shared TransportLog records opens,
 * closes, reads and writes and supplies the channel's clock. On the wire a packet is a 12-byte
 * header of three little-endian 32-bit fields (type, tag, payload byte count) followed by a UTF-8
 * payload that normally ends in a NUL, while IPCPacket.length counts two bytes per UTF-16 unit
 * plus two for a terminator. The first fixture uses the process-wide instance and destroys it
 * after each test. The scripted fixture builds its own channels and checks that each end opened is
 * closed exactly once.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ipc/comm_bridge.h"
#include "ipc/ipc_packet.h"
#include "ipc/pipe_transport.h"
#include "protocol/wire_format.h"
#include "tests/support/scripted_transport.h"
#include "tests/support/test_support.h"
#include "tests/support/watchdog.h"
#include "client/lib/client_channel.h"

// A failed expectation shows the status as its number, as the log does.
static void PrintTo(ChannelStatus status, std::ostream* out) {
  *out << channelStatusCode(status);
}

namespace {

using kestrel_client::ClientChannel;
using kestrel_client::ClientPacket;
using kestrel_client::ClientPipe;
using kestrel_client::ClientResult;
using Clock = std::chrono::steady_clock;
using testing_support::chunk;
using testing_support::pieces;
using testing_support::ReadStep;
using testing_support::ScriptedTransport;
using testing_support::TransportLog;
using testing_support::uniquePipeName;
using testing_support::Watchdog;
using testing_support::WriteReply;

// How long any single expected event may take before a wait gives up: five seconds.
constexpr int kWaitMs = 5000;
// Long enough to be sure nothing more is coming on a local pipe.
constexpr int kQuietMs = 200;
// Handed to each fixture's Watchdog.
constexpr auto kTestLimit = std::chrono::seconds(60);

long long millisecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Literal bytes, embedded NULs included.
template <size_t N>
std::string bytes(const char (&literal)[N]) {
  // N counts the literal's terminating NUL, so N - 1 keeps every byte before it, inner NULs
  // included: bytes("x\0") is two bytes.
  return std::string(literal, N - 1);
}

std::string le32(uint32_t value) {
  std::string out;
  for (int i = 0; i < 4; ++i)
    out += static_cast<char>((value >> (8 * i)) & 0xFF);
  return out;
}

std::string header(uint32_t type, uint32_t tag, uint32_t payloadLength) {
  // Twelve bytes in wire order: type, tag, then the payload byte count.
  return le32(type) + le32(tag) + le32(payloadLength);
}

IPCPacket sessionPacket(const std::wstring& text) {
  IPCPacket packet;
  packet.type = wire::kSessionPacketType;
  packet.tag = wire::kSessionPacketTag;
  // Two bytes per character plus two for the terminator: L"abc" gives 2 * 3 + 2 = 8.
  packet.length = static_cast<uint32_t>(2 * text.size() + 2);
  packet.text = text;
  return packet;
}

// Values no read produces, so a test can see that a ReadPacket which delivered nothing left its
// output untouched.
IPCPacket junkPacket() {
  IPCPacket packet;
  packet.type = 1;
  packet.tag = 2;
  packet.length = 3;
  packet.text = L"junk";
  return packet;
}

void expectSamePacket(const IPCPacket& expected, const IPCPacket& actual) {
  EXPECT_EQ(expected.type, actual.type);
  EXPECT_EQ(expected.tag, actual.tag);
  EXPECT_EQ(expected.length, actual.length);
  EXPECT_EQ(expected.text, actual.text);
}

void expectTerminateNotice(const IPCPacket& packet) {
  EXPECT_EQ(wire::kLocalPacketType, packet.type);
  EXPECT_EQ(wire::kSessionPacketTag, packet.tag);
  EXPECT_EQ(std::wstring(L"Terminate channel"), packet.text);
  // 36 is 2 * 17 + 2 for the 17 characters of "Terminate channel".
  EXPECT_EQ(36u, packet.length);
}

// Polls as the session does until ReadPacket reports something other than
// "nothing yet", or the time is up (then 1).
ChannelStatus waitForPacket(CommBridgeImpl& channel, IPCPacket& packet, int timeoutMs = kWaitMs) {
  const auto start = Clock::now();
  for (;;) {
    ChannelStatus result = channel.ReadPacket(packet);
    // Any status other than kNoPacket ends the wait at once, kNotConnected included, so callers
    // also use this to wait for the channel's end.
    if (result != CommBridgeImpl::kNoPacket || millisecondsSince(start) > timeoutMs)
      return result;
    // Polled every 10 ms; after the timeout the last result, still kNoPacket, is what the caller
    // gets.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// ---------------------------------------------------------------------------
// With the client library as the real peer, over the system transport.

class ChannelTest : public ::testing::Test {
 protected:
  // Destroying the instance after each test gives the next test a fresh, unconnected instance; 0
  // is the result expected from a clean teardown.
  void TearDown() override { EXPECT_EQ(0, CommBridgeImpl::DestroyInstance()); }

  CommBridgeImpl& channel() { return *CommBridgeImpl::Instance(); }

  void connectBoth() {
    // The client creates both pipes before Connect, because Connect fails at once when the pipe
    // the helper writes to is missing; waitForHelper then waits until the helper has opened them.
    ASSERT_EQ(ClientResult::kOk, client_.create(name_));
    ASSERT_EQ(CommBridgeImpl::kOk, channel().Connect(name_));
    ASSERT_EQ(ClientResult::kOk, client_.waitForHelper(kWaitMs));
  }

  void expectNothingMoreFromHelper() {
    std::string extra;
    // A one-byte read that times out with nothing read shows the helper wrote nothing beyond what
    // the test already consumed.
    EXPECT_EQ(ClientResult::kTimedOut, client_.readRaw(1, extra, kQuietMs));
    EXPECT_EQ(std::string(), extra);
  }

  // Declared first, so it is built before the pipes and destroyed after the client.
  Watchdog watchdog_{kTestLimit};
  const std::wstring name_ = uniquePipeName();
  ClientChannel client_;
};

TEST_F(ChannelTest, ConnectsAtOnceWhenBothPipesExistAndCarriesBothWays) {
  ASSERT_EQ(ClientResult::kOk, client_.create(name_));
  const auto start = Clock::now();
  ASSERT_EQ(CommBridgeImpl::kOk, channel().Connect(name_));
  // With both pipes already there, Connect must not sit in its retry wait.
  EXPECT_LT(millisecondsSince(start), 1000);
  ASSERT_EQ(ClientResult::kOk, client_.waitForHelper(kWaitMs));

  // 10 and 0xFFFF are the session type and tag, so what arrives must equal sessionPacket of the
  // same text.
  ASSERT_EQ(ClientResult::kOk, client_.sendPacket(10, 0xFFFF, L"<msg/>", kWaitMs));
  IPCPacket received;
  ASSERT_EQ(CommBridgeImpl::kOk, waitForPacket(channel(), received));
  expectSamePacket(sessionPacket(L"<msg/>"), received);

  ASSERT_EQ(CommBridgeImpl::kOk, channel().SendPacket(sessionPacket(L"<msg>back</msg>")));
  ClientPacket answer;
  ASSERT_EQ(ClientResult::kOk, client_.readPacket(answer, kWaitMs));
  EXPECT_EQ(L"<msg>back</msg>", answer.text);
}

TEST_F(ChannelTest, ConnectWaitsForReadPipeThatAppearsLater) {
  ASSERT_EQ(ClientResult::kOk, client_.createPipe(name_, ClientPipe::kHelperWrites));
  ClientResult late = ClientResult::kFailed;
  std::thread creator([&] {
    // The read pipe appears 1.5 s after Connect starts; Connect must keep waiting for it, so it
    // may return no sooner than 1400 ms, allowing for timer slack.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    late = client_.createPipe(name_, ClientPipe::kHelperReads);
  });
  const auto start = Clock::now();
  const ChannelStatus result = channel().Connect(name_);
  const long long elapsed = millisecondsSince(start);
  // Joined before late is read, which orders the thread's write before this read.
  creator.join();
  ASSERT_EQ(ClientResult::kOk, late);
  ASSERT_EQ(CommBridgeImpl::kOk, result);
  EXPECT_GE(elapsed, 1400);

  ASSERT_EQ(ClientResult::kOk, client_.waitForHelper(kWaitMs));
  ASSERT_EQ(ClientResult::kOk, client_.sendPacket(10, 0xFFFF, L"late", kWaitMs));
  IPCPacket received;
  ASSERT_EQ(CommBridgeImpl::kOk, waitForPacket(channel(), received));
  EXPECT_EQ(L"late", received.text);
}

// A pipe that exists but takes no one (a listener that never accepts)
// cannot park a reconnect: it gives up once its time has passed.
TEST_F(ChannelTest, ConnectToAPipeThatTakesNoOneGivesUpInTime) {
  // The helper reads from the pipe named with kHelperReadsSuffix; one that exists but never
  // accepts must still let Connect give up after its 300 ms patience.
  testing_support::PipeThatTakesNoOne pipe(wire::kPipePrefix + name_ + wire::kHelperReadsSuffix);
  ASSERT_TRUE(pipe.valid());
  const auto start = Clock::now();
  EXPECT_EQ(CommBridgeImpl::kOpenFailed, channel().Connect(name_, std::chrono::milliseconds(300)));
  const long long elapsed = millisecondsSince(start);
  EXPECT_GE(elapsed, 300);
  EXPECT_LT(elapsed, 10000);
  IPCPacket packet;
  EXPECT_EQ(CommBridgeImpl::kNotConnected, channel().ReadPacket(packet));
}

TEST_F(ChannelTest, MissingWritePipeFailsAtOnceAndLeavesChannelIdle) {
  ASSERT_EQ(ClientResult::kOk, client_.createPipe(name_, ClientPipe::kHelperReads));
  const auto start = Clock::now();
  EXPECT_EQ(CommBridgeImpl::kOpenFailed, channel().Connect(name_));
  EXPECT_LT(millisecondsSince(start), 1000);

  // ReadPacket on an unconnected channel leaves the caller's packet as it was.
  IPCPacket packet = junkPacket();
  EXPECT_EQ(CommBridgeImpl::kNotConnected, channel().ReadPacket(packet));
  expectSamePacket(junkPacket(), packet);
  EXPECT_EQ(CommBridgeImpl::kNotConnected, channel().SendPacket(sessionPacket(L"x")));

  // Idle, not stuck: the same channel connects to a complete pair.
  ClientChannel other;
  const std::wstring otherName = uniquePipeName();
  ASSERT_EQ(ClientResult::kOk, other.create(otherName));
  // Same instance, new pair of pipes: the failed Connect left nothing behind that blocks a later
  // one.
  EXPECT_EQ(CommBridgeImpl::kOk, channel().Connect(otherName));
}

TEST_F(ChannelTest, EmptyNameIsRefused) {
  EXPECT_EQ(CommBridgeImpl::kEmptyName, channel().Connect(L""));
  IPCPacket packet;
  EXPECT_EQ(CommBridgeImpl::kNotConnected, channel().ReadPacket(packet));
}

TEST_F(ChannelTest, SecondConnectReportsAlreadyConnectedAndKeepsThePipes) {
  connectBoth();
  ClientChannel other;
  const std::wstring otherName = uniquePipeName();
  ASSERT_EQ(ClientResult::kOk, other.create(otherName));

  // A second Connect leaves the first pair in use; the other client timing out in waitForHelper
  // shows its pipes were never opened.
  EXPECT_EQ(CommBridgeImpl::kAlreadyConnected, channel().Connect(otherName));
  EXPECT_EQ(ClientResult::kTimedOut, other.waitForHelper(kQuietMs));
  ASSERT_EQ(CommBridgeImpl::kOk, channel().SendPacket(sessionPacket(L"still here")));
  ClientPacket answer;
  ASSERT_EQ(ClientResult::kOk, client_.readPacket(answer, kWaitMs));
  EXPECT_EQ(L"still here", answer.text);
}

struct WireCase {
  const char* name;
  uint32_t type;
  uint32_t tag;
  std::wstring text;
  std::string wire;
};

TEST_F(ChannelTest, SendWritesHeaderAndNulTerminatedUtf8) {
  // Length fields count UTF-8 bytes with the NUL: "abc" sends 4, empty text sends a lone NUL with
  // length 1, and "ab\0cd" stops at its NUL and sends length 3.
  const WireCase cases[] = {
      {"abc", 10, 0xFFFF, L"abc",
       bytes("\x0A\0\0\0\xFF\xFF\0\0\x04\0\0\0"
             "abc\0")},
      {"empty text", 10, 0xFFFF, L"", bytes("\x0A\0\0\0\xFF\xFF\0\0\x01\0\0\0\0")},
      {"type and tag as given", 7, 0x12345678, L"z",
       bytes("\x07\0\0\0\x78\x56\x34\x12\x02\0\0\0z\0")},
      {"text ends at its first NUL", 10, 0xFFFF, std::wstring(L"ab\0cd", 5),
       bytes("\x0A\0\0\0\xFF\xFF\0\0\x03\0\0\0"
             "ab\0")},
      {"two- and three-byte characters", 10, 0xFFFF, L"\u00E9\u20AC",
       bytes("\x0A\0\0\0\xFF\xFF\0\0\x06\0\0\0\xC3\xA9\xE2\x82\xAC\0")},
      {"character outside the BMP", 10, 0xFFFF, L"\U0001F600",
       bytes("\x0A\0\0\0\xFF\xFF\0\0\x05\0\0\0\xF0\x9F\x98\x80\0")},
  };
  connectBoth();
  for (const WireCase& c : cases) {
    SCOPED_TRACE(c.name);
    IPCPacket packet = sessionPacket(c.text);
    packet.type = c.type;
    packet.tag = c.tag;
    ASSERT_EQ(CommBridgeImpl::kOk, channel().SendPacket(packet));
    std::string wire;
    // Reading exactly the expected size and then checking that nothing follows makes an over-long
    // write fail the case.
    ASSERT_EQ(ClientResult::kOk, client_.readRaw(c.wire.size(), wire, kWaitMs));
    EXPECT_EQ(c.wire, wire);
    expectNothingMoreFromHelper();
  }
}

// Text may take at most 2047 UTF-8 bytes, a 2048-byte payload with the NUL: 682 euro signs are
// 2046 bytes, so adding "a" is accepted and adding "ab" is refused.
TEST_F(ChannelTest, SendRefusesTextAbove2047Utf8Bytes) {
  struct Case {
    const char* name;
    std::wstring text;
    ChannelStatus result;
  };
  // U+20AC is three bytes in UTF-8.
  const Case cases[] = {
      {"2047 ASCII bytes", std::wstring(2047, L'a'), CommBridgeImpl::kOk},
      {"2047 bytes of three-byte characters", std::wstring(682, L'\u20AC') + L"a",
       CommBridgeImpl::kOk},
      {"2048 ASCII bytes", std::wstring(2048, L'a'), CommBridgeImpl::kTextTooLong},
      {"2048 bytes of three-byte characters", std::wstring(682, L'\u20AC') + L"ab",
       CommBridgeImpl::kTextTooLong},
  };
  connectBoth();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.result, channel().SendPacket(sessionPacket(c.text)));
    if (c.result == CommBridgeImpl::kOk) {
      ClientPacket sent;
      ASSERT_EQ(ClientResult::kOk, client_.readPacket(sent, kWaitMs));
      // Each accepted case fills the payload exactly: 2047 text bytes and the NUL.
      EXPECT_EQ(2048u, sent.payload.size());
      EXPECT_EQ(c.text, sent.text);
    } else {
      expectNothingMoreFromHelper();
      // The refusal left the channel as it was.
      ASSERT_EQ(CommBridgeImpl::kOk, channel().SendPacket(sessionPacket(L"next")));
      ClientPacket next;
      ASSERT_EQ(ClientResult::kOk, client_.readPacket(next, kWaitMs));
      EXPECT_EQ(L"next", next.text);
    }
  }
}

// Each expected length is 2 * (UTF-16 units) + 2 of the decoded text, not the wire count:
// "ab\0cd\0" gives "ab" with length 6, an invalid byte gives U+FFFD with length 4, and "abc"
// without a NUL still gets 8.
TEST_F(ChannelTest, ReceivedPacketsAreDecodedInOrder) {
  struct Case {
    const char* name;
    std::string wire;
    IPCPacket expected;
  };
  const Case cases[] = {
      {"x", header(7, 9, 2) + bytes("x\0"), {7, 9, 4, L"x"}},
      {"text ends at the first NUL",
       header(10, 0xFFFF, 6) + bytes("ab\0cd\0"),
       {10, 0xFFFF, 6, L"ab"}},
      {"two-byte character",
       header(10, 0xFFFF, 3) + bytes("\xC3\xA9\0"),
       {10, 0xFFFF, 4, L"\u00E9"}},
      {"length counts UTF-16 units",
       header(10, 0xFFFF, 5) + bytes("\xF0\x9F\x98\x80\0"),
       {10, 0xFFFF, 6, L"\U0001F600"}},
      {"invalid UTF-8 is replaced",
       header(10, 0xFFFF, 2) + bytes("\xFF\0"),
       {10, 0xFFFF, 4, L"\uFFFD"}},
      {"payload without a NUL", header(3, 4, 3) + bytes("abc"), {3, 4, 8, L"abc"}},
  };
  connectBoth();
  std::string all;
  for (const Case& c : cases)
    all += c.wire;
  // All six packets go out in one raw write, so the reader has to split them by their length
  // fields.
  ASSERT_EQ(ClientResult::kOk, client_.sendRaw(all, kWaitMs));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IPCPacket packet;
    ASSERT_EQ(CommBridgeImpl::kOk, waitForPacket(channel(), packet));
    expectSamePacket(c.expected, packet);
  }
}

TEST_F(ChannelTest, PeerClosingDeliversQueuedPacketsThenNoticeThenNotConnected) {
  connectBoth();
  ASSERT_EQ(ClientResult::kOk, client_.sendPacket(10, 0xFFFF, L"one", kWaitMs));
  ASSERT_EQ(ClientResult::kOk, client_.sendPacket(3, 5, L"two", kWaitMs));
  // Let the reader take both before the pipes go.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  client_.close();

  IPCPacket packet;
  ASSERT_EQ(CommBridgeImpl::kOk, waitForPacket(channel(), packet));
  expectSamePacket(sessionPacket(L"one"), packet);
  ASSERT_EQ(CommBridgeImpl::kOk, waitForPacket(channel(), packet));
  expectSamePacket({3, 5, 8, L"two"}, packet);
  ASSERT_EQ(CommBridgeImpl::kOk, waitForPacket(channel(), packet));
  expectTerminateNotice(packet);

  packet = junkPacket();
  // A failed read again leaves the caller's packet untouched.
  EXPECT_EQ(CommBridgeImpl::kNotConnected, waitForPacket(channel(), packet));
  expectSamePacket(junkPacket(), packet);
  EXPECT_EQ(CommBridgeImpl::kNotConnected, channel().SendPacket(sessionPacket(L"late")));
}

// A client may disconnect its pipes instead of closing them; the helper
// must see the end of the channel rather than retry the read for ever.
TEST_F(ChannelTest, PeerDisconnectingEndsTheChannel) {
  connectBoth();
  // Disconnecting only the pipe the helper reads from is enough to end the channel.
  client_.disconnectPipe(ClientPipe::kHelperReads);
  IPCPacket packet;
  ASSERT_EQ(CommBridgeImpl::kOk, waitForPacket(channel(), packet));
  expectTerminateNotice(packet);
  EXPECT_EQ(CommBridgeImpl::kNotConnected, waitForPacket(channel(), packet));
}

TEST_F(ChannelTest, ReadPacketWithNothingQueuedGivesEmptyRecord) {
  connectBoth();
  IPCPacket packet = junkPacket();
  EXPECT_EQ(CommBridgeImpl::kNoPacket, channel().ReadPacket(packet));
  // With a connected but empty queue, the packet is overwritten with an empty record: type and tag
  // 0xFFFF, length 0, no text.
  expectSamePacket({0xFFFF, 0xFFFF, 0, L""}, packet);
}

TEST_F(ChannelTest, DestroyInstanceDiscardsQueueAndLeavesFreshIdleChannel) {
  connectBoth();
  ASSERT_EQ(ClientResult::kOk, client_.sendPacket(10, 0xFFFF, L"queued", kWaitMs));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The packet queued by the reader is dropped with the instance; the client sees its pipes
  // closed, and Instance() then builds a new channel that is not connected.
  ASSERT_EQ(0, CommBridgeImpl::DestroyInstance());

  std::string rest;
  EXPECT_EQ(ClientResult::kClosed, client_.readRaw(1, rest, kWaitMs));
  CommBridgeImpl* after = CommBridgeImpl::Instance();
  ASSERT_NE(nullptr, after);
  IPCPacket packet = junkPacket();
  EXPECT_EQ(CommBridgeImpl::kNotConnected, after->ReadPacket(packet));
  expectSamePacket(junkPacket(), packet);
}

TEST_F(ChannelTest, DestroyInstanceReturnsPromptlyWhileReaderIsBlocked) {
  connectBoth();
  // The reader is now blocked reading a header that never comes.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto start = Clock::now();
  // The reader is stuck waiting for a header, so this measures that destroying the instance does
  // not wait for that read to finish.
  ASSERT_EQ(0, CommBridgeImpl::DestroyInstance());
  EXPECT_LT(millisecondsSince(start), 2000);
  std::string rest;
  EXPECT_EQ(ClientResult::kClosed, client_.readRaw(1, rest, kWaitMs));
}

// Sends big packets until one fails; the peer never reads, so the pipe
// fills and a send blocks. The result of the send that ended the loop.
ChannelStatus sendUntilRefused(CommBridgeImpl& bridge, std::atomic<int>& sent) {
  // 2000 characters stay under the 2047-byte text limit, so only a full pipe, not a refusal, can
  // stop the loop.
  const IPCPacket big = sessionPacket(std::wstring(2000, L's'));
  ChannelStatus result;
  while ((result = bridge.SendPacket(big)) == CommBridgeImpl::kOk)
    ++sent;
  return result;
}

TEST_F(ChannelTest, SendBlockedOnFullPipeFailsWhenPeerCloses) {
  // A write deadline far beyond the test, so that only the peer's close
  // can end the blocked send.
  ChannelTiming patient;
  patient.write = std::chrono::minutes(10);
  // A bridge of its own rather than the instance, so that it can take a timing; the open-attempt
  // count is the default.
  CommBridgeImpl bridge(ipc::makeSystemPipeTransport(), CommBridgeImpl::kReadPipeOpenAttempts,
                        patient);
  ASSERT_EQ(ClientResult::kOk, client_.create(name_));
  ASSERT_EQ(CommBridgeImpl::kOk, bridge.Connect(name_));
  ASSERT_EQ(ClientResult::kOk, client_.waitForHelper(kWaitMs));
  std::atomic<int> sent{0};
  std::atomic<ChannelStatus> lastResult{CommBridgeImpl::kOk};
  std::thread sender([&] { lastResult = sendUntilRefused(bridge, sent); });
  int seen = -1;
  // The sender counts as blocked once its count has not moved for 500 ms.
  while (sent.load() != seen) {
    seen = sent.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_EQ(CommBridgeImpl::kOk, lastResult.load());  // still blocked
  // The broken read pipe must cut the blocked write short.
  client_.closePipe(ClientPipe::kHelperReads);
  sender.join();
  EXPECT_EQ(CommBridgeImpl::kWriteFailed, lastResult.load());
  IPCPacket packet;
  // The failed send ends the channel, which then queues the terminate notice for the session.
  ASSERT_EQ(CommBridgeImpl::kOk, waitForPacket(bridge, packet));
  expectTerminateNotice(packet);
}

// A peer that stops reading holds a send for the write deadline at most,
// then loses its channel, and the channel says why.
TEST_F(ChannelTest, SendToAPeerThatStopsReadingEndsAfterTheDeadline) {
  connectBoth();
  const IPCPacket big = sessionPacket(std::wstring(2000, L's'));
  int sent = 0;
  ChannelStatus result;
  Clock::time_point lastSent;
  do {
    // lastSent is taken before each send, so after the loop it marks the start of the send that
    // failed; ++sent is at least 1 and so never ends the loop itself.
    lastSent = Clock::now();
  } while ((result = channel().SendPacket(big)) == CommBridgeImpl::kOk && ++sent);
  const long long blocked = millisecondsSince(lastSent);
  EXPECT_EQ(CommBridgeImpl::kWriteFailed, result);
  EXPECT_GT(sent, 0);
  // About half a second; never less than the deadline minus the system
  // timer's rounding, and nowhere near a hang.
  EXPECT_GE(blocked, 400);
  EXPECT_LT(blocked, 10000);
  // The channel records why it ended, separately from the status the send returned.
  EXPECT_EQ(DropReason::kWriteStalled, channel().LastDropReason());
  IPCPacket packet;
  ASSERT_EQ(CommBridgeImpl::kOk, waitForPacket(channel(), packet));
  expectTerminateNotice(packet);
}

// One byte at a time, far more pieces than a count of partial reads ever
// allowed: a slow but steady peer is served. The channel's deadline is set
// far from the drip's pace so that a loaded machine cannot turn the test.
TEST_F(ChannelTest, PacketDrippedByteByByteIsServed) {
  ChannelTiming patient;
  // The rest-of-packet deadline is stretched to 10 minutes, so the roughly 202 sends about 2 ms
  // apart can only fail on how the reader handles tiny pieces.
  patient.packetRest = std::chrono::minutes(10);
  CommBridgeImpl bridge(ipc::makeSystemPipeTransport(), CommBridgeImpl::kReadPipeOpenAttempts,
                        patient);
  ASSERT_EQ(ClientResult::kOk, client_.create(name_));
  ASSERT_EQ(CommBridgeImpl::kOk, bridge.Connect(name_));
  ASSERT_EQ(ClientResult::kOk, client_.waitForHelper(kWaitMs));
  const std::wstring text(189, L'd');  // a 202-byte packet
  const std::string packetBytes = kestrel_client::encodePacket(10, 0xFFFF, text);
  // 12 header bytes, 189 text bytes and the NUL.
  ASSERT_EQ(202u, packetBytes.size());
  for (char byte : packetBytes) {
    ASSERT_EQ(ClientResult::kOk, client_.sendRaw(std::string(1, byte), kWaitMs));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  IPCPacket packet;
  ASSERT_EQ(CommBridgeImpl::kOk, waitForPacket(bridge, packet));
  EXPECT_EQ(text, packet.text);
  EXPECT_EQ(DropReason::kNone, bridge.LastDropReason());
}

// A peer that sends part of a packet and then nothing has its channel ended
// about a second after the first bytes, however the reader is blocked.
TEST_F(ChannelTest, PacketThatStallsHalfWayEndsTheChannelAfterTheDeadline) {
  // Five of the twelve header bytes, or a whole header announcing six payload bytes followed by
  // only three.
  const struct {
    const char* name;
    std::string sent;
  } cases[] = {
      {"inside the header", header(10, 0xFFFF, 6).substr(0, 5)},
      {"inside the payload", header(10, 0xFFFF, 6) + "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientChannel client;
    const std::wstring name = uniquePipeName();
    ASSERT_EQ(ClientResult::kOk, client.create(name));
    // A fresh client, pipe name and default-timed bridge per case, so each case starts with its
    // own deadline.
    CommBridgeImpl bridge(ipc::makeSystemPipeTransport());
    ASSERT_EQ(CommBridgeImpl::kOk, bridge.Connect(name));
    ASSERT_EQ(ClientResult::kOk, client.waitForHelper(kWaitMs));
    const auto start = Clock::now();
    ASSERT_EQ(ClientResult::kOk, client.sendRaw(c.sent, kWaitMs));
    IPCPacket packet;
    // Waits up to 20 s, longer than kWaitMs, so that a late end shows up in the elapsed-time
    // checks below instead of as a missing packet.
    ASSERT_EQ(CommBridgeImpl::kOk, waitForPacket(bridge, packet, 20000));
    const long long elapsed = millisecondsSince(start);
    expectTerminateNotice(packet);
    EXPECT_EQ(DropReason::kReadStalled, bridge.LastDropReason());
    // The deadline runs from the first byte's arrival, after `start`; the
    // system timer may round it down by a few milliseconds.
    EXPECT_GE(elapsed, 950);
    EXPECT_LT(elapsed, 10000);
    // The client sees its pipes closed.
    std::string rest;
    EXPECT_EQ(ClientResult::kClosed, client.readRaw(1, rest, kWaitMs));
  }
}

// A peer that writes faster than the session takes packets must end up
// waiting in its writes: the queue stays bounded and nothing is dropped.
TEST_F(ChannelTest, ReceiveQueueIsBoundedAndLosesNothing) {
  connectBoth();
  constexpr int kPackets = 100;  // about 6 MB, far beyond the queue's bound
  const std::wstring filler(60000, L'p');
  std::atomic<int> sent{0};
  // Sent from a thread because the sends are expected to block until the test starts reading.
  std::thread sender([&] {
    for (int i = 0; i < kPackets; ++i) {
      if (client_.sendPacket(10, 0xFFFF, std::to_wstring(i) + filler, kWaitMs) != ClientResult::kOk)
        return;
      ++sent;
    }
  });
  // Nobody reads: the sender must stall long before it is through.
  int seen = -1;
  while (sent.load() != seen) {
    seen = sent.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_LT(seen, kPackets);
  // At 60000 bytes of filler per packet, staying under 4 MiB means at most 69 packets got through
  // before the sender stalled.
  EXPECT_LT(static_cast<size_t>(seen) * filler.size(), 4u * 1024 * 1024);

  // Reading drains the queue and lets the blocked sender go on; every packet must still arrive, in
  // order and carrying its own number.
  for (int i = 0; i < kPackets; ++i) {
    IPCPacket packet;
    ASSERT_EQ(CommBridgeImpl::kOk, waitForPacket(channel(), packet)) << i;
    ASSERT_EQ(packet.text, std::to_wstring(i) + filler) << i;
  }
  sender.join();
  EXPECT_EQ(sent.load(), kPackets);
}

// ---------------------------------------------------------------------------
// With a scripted transport, for the transfers a real pipe rarely produces.

class ScriptedChannelTest : public ::testing::Test {
 protected:
  std::unique_ptr<CommBridgeImpl> makeChannel(
      uint32_t attempts = CommBridgeImpl::kReadPipeOpenAttempts) {
    ChannelTiming timing;
    // The lambda holds its own copy of the pointer: log_ is replaced for each case, and a
    // channel's clock must stay with the log it was built on.
    std::shared_ptr<TransportLog> log = log_;
    // The channel reads time from the log's now(), the clock the scripted delays are counted on,
    // so deadlines can be tested with delays of up to an hour.
    timing.now = [log] { return log->now(); };
    return std::make_unique<CommBridgeImpl>(std::make_unique<ScriptedTransport>(log_), attempts,
                                            timing);
  }

  std::unique_ptr<CommBridgeImpl> connectedChannel() {
    auto channel = makeChannel();
    EXPECT_EQ(CommBridgeImpl::kOk, channel->Connect(L"abc"));
    return channel;
  }

  void script(const std::vector<ReadStep>& steps) {
    // Steps are appended under the log's lock and waiters on changed are woken, so a reader
    // already blocked in the transport picks them up.
    std::lock_guard<std::mutex> lock(log_->lock);
    log_->reads.insert(log_->reads.end(), steps.begin(), steps.end());
    log_->changed.notify_all();
  }

  // Every end that was opened was closed once, never while in use.
  void expectEachOpenClosedOnce() {
    std::lock_guard<std::mutex> lock(log_->lock);
    // End 0 is the one opened first, the read pipe, as
    // MissingWritePipeClosesReadPipeAndStartsNoReader shows; end 1 is the write pipe.
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(log_->opens[i], log_->closes[i]) << "end " << i;
      EXPECT_FALSE(log_->open[i]) << "end " << i;
    }
    EXPECT_FALSE(log_->closedWhileBusy);
    EXPECT_FALSE(log_->closedTwice);
  }

  // The channel ended as for a broken pipe: one notice, then -4.
  void expectEndedWithNotice(CommBridgeImpl& channel) {
    IPCPacket packet;
    ASSERT_EQ(CommBridgeImpl::kOk, waitForPacket(channel, packet));
    expectTerminateNotice(packet);
    EXPECT_EQ(CommBridgeImpl::kNotConnected, waitForPacket(channel, packet));
  }

  Watchdog watchdog_{kTestLimit};
  std::shared_ptr<TransportLog> log_ = std::make_shared<TransportLog>();
};

TEST_F(ScriptedChannelTest, ConnectRetriesReadPipeUntilItAppearsOrAttemptsRunOut) {
  struct Case {
    const char* name;
    int readOpenFailures;
    ChannelStatus result;
    int readOpenCalls;
  };
  // A failure count of -1 means the read pipe never opens; with 5 attempts Connect then stops
  // after the fifth call.
  const Case cases[] = {
      {"present at once", 0, CommBridgeImpl::kOk, 1},
      {"appears on the fourth attempt", 3, CommBridgeImpl::kOk, 4},
      {"never appears", -1, CommBridgeImpl::kOpenFailed, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_ = std::make_shared<TransportLog>();
    log_->readOpenFailures = c.readOpenFailures;
    auto channel = makeChannel(5);
    const auto start = Clock::now();
    EXPECT_EQ(c.result, channel->Connect(L"abc"));
    // 10 ms between attempts.
    EXPECT_GE(millisecondsSince(start), 10 * (c.readOpenCalls - 1) - 1);
    // The channel is destroyed before the log is locked, so no transport call is still running
    // while the log is read.
    channel.reset();
    std::lock_guard<std::mutex> lock(log_->lock);
    EXPECT_EQ(c.readOpenCalls, log_->readOpenCalls);
    if (c.result == CommBridgeImpl::kOk) {
      // The read pipe, with the _OUT suffix, is opened before the write pipe, with the _IN suffix.
      EXPECT_EQ((std::vector<std::wstring>{L"\\\\.\\pipe\\abc_OUT", L"\\\\.\\pipe\\abc_IN"}),
                log_->openedPaths);
    } else {
      // A read pipe that never opened leaves no end open, so there is nothing to close.
      EXPECT_EQ(0, log_->opens[0] + log_->opens[1]);
    }
  }
}

// A reconnect is bounded by time as well: a peer that names pipes it never
// makes cannot park the helper for the hour a first connect may wait.
TEST_F(ScriptedChannelTest, ConnectWithPatienceGivesUpOnceItHasPassed) {
  struct Case {
    const char* name;
    int readOpenFailures;
    ChannelStatus result;
    int readOpenCalls;
  };
  const Case cases[] = {
      {"appears in time", 2, CommBridgeImpl::kOk, 3},
      // Each failed attempt takes 30 ms: the fourth ends past 100 ms.
      {"never appears", -1, CommBridgeImpl::kOpenFailed, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_ = std::make_shared<TransportLog>();
    log_->readOpenFailures = c.readOpenFailures;
    log_->failedOpenMs = 30;
    auto channel = makeChannel();
    // The second argument bounds retries by time; the count of read-open calls shows where that
    // bound cut them off.
    EXPECT_EQ(c.result, channel->Connect(L"abc", std::chrono::milliseconds(100)));
    channel.reset();
    std::lock_guard<std::mutex> lock(log_->lock);
    EXPECT_EQ(c.readOpenCalls, log_->readOpenCalls);
  }
}

TEST_F(ScriptedChannelTest, MissingWritePipeClosesReadPipeAndStartsNoReader) {
  log_->writeOpenFails = true;
  auto channel = makeChannel();
  EXPECT_EQ(CommBridgeImpl::kOpenFailed, channel->Connect(L"abc"));
  IPCPacket packet;
  EXPECT_EQ(CommBridgeImpl::kNotConnected, channel->ReadPacket(packet));
  {
    std::lock_guard<std::mutex> lock(log_->lock);
    // The read pipe that did open must be closed again once the write pipe fails; the zero read
    // size below shows that no reader ever ran.
    EXPECT_EQ(1, log_->opens[0]);
    EXPECT_EQ(1, log_->closes[0]);
    EXPECT_EQ(0, log_->opens[1]);
    EXPECT_EQ(0u, log_->largestReadRequest);  // no reader ever read
  }
  channel.reset();
  expectEachOpenClosedOnce();
}

TEST_F(ScriptedChannelTest, HeaderInThreePiecesAndPayloadInTwoMakeOnePacket) {
  auto channel = connectedChannel();
  const std::string head = header(7, 9, 6);
  // A header cut into 5, 4 and 3 bytes and a payload cut into "hel" and "lo\0"; length 12 is 2 * 5
  // + 2.
  script({chunk(head.substr(0, 5)), chunk(head.substr(5, 4)), chunk(head.substr(9)), chunk("hel"),
          chunk(bytes("lo\0"))});
  IPCPacket packet;
  ASSERT_EQ(CommBridgeImpl::kOk, waitForPacket(*channel, packet));
  expectSamePacket({7, 9, 12, L"hello"}, packet);
  // Nothing more is queued, so the five pieces made exactly one packet.
  EXPECT_EQ(CommBridgeImpl::kNoPacket, channel->ReadPacket(packet));
  channel.reset();
  expectEachOpenClosedOnce();
}

TEST_F(ScriptedChannelTest, RestOfAPacketMustArriveWithinItsDeadline) {
  // The default deadline: one second from the packet's first bytes.
  const std::string packet202 = header(1, 1, 190) + std::string(189, 'a') + '\0';
  struct Case {
    const char* name;
    std::vector<ReadStep> steps;
    std::wstring text;  // empty: the channel ends instead
  };
  auto join = [](std::vector<ReadStep> a, const std::vector<ReadStep>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // The deadline runs from a packet's first header byte: 202 bytes 4 ms apart take about 0.8 s,
  // and a NUL at 500 + 500 ms lands exactly on the deadline and is accepted, while 501 misses it;
  // two 6-byte header halves 600 ms apart plus a payload 500 ms later come to 1100 ms; 110 empty
  // reads of 100 ms before a packet are allowed, but four of 300 ms inside one come to 1200 ms.
  const Case cases[] = {
      // Twice the 101 pieces a count of tries used to allow.
      {"202 one-byte pieces 4 ms apart", pieces(packet202, 1, 4), std::wstring(189, L'a')},
      {"last byte at the deadline",
       join({chunk(header(1, 1, 3))}, {chunk("xy", 500), chunk(bytes("\0"), 500)}), L"xy"},
      {"last byte 1 ms after the deadline",
       join({chunk(header(1, 1, 3))}, {chunk("xy", 500), chunk(bytes("\0"), 501)}), L""},
      // The header and the payload share one deadline.
      {"header slow, payload slow",
       join(pieces(header(1, 1, 2), 6, 600), {chunk(bytes("z\0"), 500)}), L""},
      // Between packets the pipe may stay quiet as long as the peer likes.
      {"a long quiet before the first byte",
       join({chunk(header(1, 1, 2), 3600000)}, {chunk(bytes("q\0"), 900)}), L"q"},
      {"empty reads between packets are not limited",
       join(join(std::vector<ReadStep>(110, chunk("", 100)), {chunk(header(1, 1, 2))}),
            {chunk(bytes("b\0"))}),
       L"b"},
      {"empty reads inside a packet run the same clock",
       join(join({chunk(header(1, 1, 2))}, std::vector<ReadStep>(4, chunk("", 300))),
            {chunk(bytes("e\0"))}),
       L""},
      {"a failed read is tried again",
       {{ReadStep::kFailed, "", 0}, chunk(header(1, 1, 2)), chunk(bytes("c\0"))},
       L"c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_ = std::make_shared<TransportLog>();
    auto channel = connectedChannel();
    script(c.steps);
    // An empty expected text marks the cases in which the channel must end instead.
    if (c.text.empty()) {
      expectEndedWithNotice(*channel);
      EXPECT_EQ(DropReason::kReadStalled, channel->LastDropReason());
    } else {
      IPCPacket packet;
      ASSERT_EQ(CommBridgeImpl::kOk, waitForPacket(*channel, packet));
      EXPECT_EQ(c.text, packet.text);
      EXPECT_EQ(CommBridgeImpl::kNoPacket, channel->ReadPacket(packet));
      EXPECT_EQ(DropReason::kNone, channel->LastDropReason());
    }
    channel.reset();
    expectEachOpenClosedOnce();
  }
}

TEST_F(ScriptedChannelTest, SendMustBeTakenWithinItsDeadline) {
  // The default deadline: half a second for the whole packet.
  using Policy = std::function<WriteReply(int, size_t)>;
  const auto oneByteEvery = [](int ms) {
    return Policy([ms](int, size_t) { return WriteReply{true, 1, ms}; });
  };
  const auto emptyFirst = [](int empties, int ms) {
    return Policy([empties, ms](int call, size_t asked) {
      return call < empties ? WriteReply{true, 0, ms} : WriteReply{true, asked, 0};
    });
  };
  struct Case {
    const char* name;
    Policy policy;
    std::wstring text;
    ChannelStatus result;
    DropReason reason;
  };
  // The default deadline is half a second: 52 characters make a 65-byte packet, so one byte per
  // write at 7 ms each takes 455 ms and passes, while 8 ms each takes 520 ms and fails; four empty
  // 100 ms writes pass and six do not.
  const Case cases[] = {
      // 65 pieces, more than the 51 a count of tries used to allow.
      {"one byte at a time, 7 ms each", oneByteEvery(7), std::wstring(52, L'w'),
       CommBridgeImpl::kOk, DropReason::kNone},
      {"one byte at a time, 8 ms each", oneByteEvery(8), std::wstring(52, L'w'),
       CommBridgeImpl::kWriteFailed, DropReason::kWriteStalled},
      {"empty writes for most of the deadline", emptyFirst(4, 100), L"e", CommBridgeImpl::kOk,
       DropReason::kNone},
      {"empty writes past the deadline", emptyFirst(6, 100), L"e", CommBridgeImpl::kWriteFailed,
       DropReason::kWriteStalled},
      {"a peer that takes nothing",
       [](int, size_t) {
         // Each empty write claims an hour, so the deadline alone ends the send.
         return WriteReply{true, 0, 3600000};
       },
       L"n", CommBridgeImpl::kWriteFailed, DropReason::kWriteStalled},
      {"more written than asked fails",
       [](int, size_t asked) {
         // A reply claiming more bytes than were asked for counts as a failed write, not a stall.
         return WriteReply{true, asked + 1};
       },
       L"m", CommBridgeImpl::kWriteFailed, DropReason::kWriteFailed},
      {"failed write",
       [](int, size_t) {
         return WriteReply{false, 0};
       },
       L"f", CommBridgeImpl::kWriteFailed, DropReason::kWriteFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_ = std::make_shared<TransportLog>();
    log_->onWrite = c.policy;
    auto channel = connectedChannel();
    // The reader is blocked in a read meanwhile; a failed send must wake it.
    EXPECT_EQ(c.result, channel->SendPacket(sessionPacket(c.text)));
    EXPECT_EQ(c.reason, channel->LastDropReason());
    if (c.result == CommBridgeImpl::kOk) {
      // On success the log holds the encoded packet exactly once, however many pieces the writes
      // took.
      const std::string expected = kestrel_client::encodePacket(10, 0xFFFF, c.text);
      std::lock_guard<std::mutex> lock(log_->lock);
      EXPECT_EQ(expected, log_->written);
    } else {
      expectEndedWithNotice(*channel);
    }
    channel.reset();
    expectEachOpenClosedOnce();
  }
}

TEST_F(ScriptedChannelTest, UnreasonablePayloadLengthEndsChannelBeforeAllocating) {
  // The header's length field must lie between 1 and kMaxReceivedPayload; 0, one above the cap and
  // 0xFFFFFFFF all end the channel.
  const uint32_t cap = CommBridgeImpl::kMaxReceivedPayload;
  struct Case {
    const char* name;
    std::string wire;
    bool ends;
  };
  const Case cases[] = {
      {"payloadLength 0", header(1, 1, 0), true},
      {"payloadLength one above the cap", header(1, 1, cap + 1), true},
      {"payloadLength 0xFFFFFFFF", header(1, 1, 0xFFFFFFFF), true},
      {"payloadLength at the cap", header(1, 1, cap) + std::string(cap - 1, 'a') + '\0', false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_ = std::make_shared<TransportLog>();
    auto channel = connectedChannel();
    script({chunk(c.wire)});
    if (c.ends) {
      expectEndedWithNotice(*channel);
      EXPECT_EQ(DropReason::kBadLength, channel->LastDropReason());
      std::lock_guard<std::mutex> lock(log_->lock);
      // No read larger than a header shows that the channel never asked to read the announced
      // payload.
      EXPECT_EQ(wire::kHeaderSize, log_->largestReadRequest);
    } else {
      IPCPacket packet;
      ASSERT_EQ(CommBridgeImpl::kOk, waitForPacket(*channel, packet));
      EXPECT_EQ(std::wstring(cap - 1, L'a'), packet.text);
      // cap - 1 characters plus the terminator: 2 * (cap - 1) + 2 = 2 * cap.
      EXPECT_EQ(2 * cap, packet.length);
    }
    channel.reset();
    expectEachOpenClosedOnce();
  }
}

TEST_F(ScriptedChannelTest, PayloadWithoutNulIsDecodedUpToItsLength) {
  auto channel = connectedChannel();
  // Three packets in one chunk: "abc" with no NUL, "a" followed by a two-byte sequence cut off by
  // the length, then "d\0"; their lengths come to 8, 6 and 4.
  script({chunk(header(1, 1, 3) + "abc" + header(1, 1, 2) + bytes("a\xC3") + header(1, 1, 2) +
                bytes("d\0"))});
  IPCPacket packet;
  ASSERT_EQ(CommBridgeImpl::kOk, waitForPacket(*channel, packet));
  expectSamePacket({1, 1, 8, L"abc"}, packet);
  // A sequence cut off by the end of the payload is not completed from the
  // bytes that follow it.
  ASSERT_EQ(CommBridgeImpl::kOk, waitForPacket(*channel, packet));
  expectSamePacket({1, 1, 6, L"a\uFFFD"}, packet);
  ASSERT_EQ(CommBridgeImpl::kOk, waitForPacket(*channel, packet));
  expectSamePacket({1, 1, 4, L"d"}, packet);
  channel.reset();
  expectEachOpenClosedOnce();
}

TEST_F(ScriptedChannelTest, LocalCloseWakesBlockedReaderWithoutANotice) {
  struct Case {
    const char* name;
    std::function<void(CommBridgeImpl&)> close;
  };
  // Both ways of closing from this side must wake a reader blocked in the transport within 2 s,
  // queue no notice and record no drop reason.
  const Case cases[] = {
      {"Close", [](CommBridgeImpl& c) { EXPECT_EQ(0, c.Close()); }},
      {"CloseHandles", [](CommBridgeImpl& c) { EXPECT_TRUE(c.CloseHandles()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_ = std::make_shared<TransportLog>();
    auto channel = connectedChannel();
    // Wait until the reader is inside its read.
    {
      std::unique_lock<std::mutex> lock(log_->lock);
      // Waits until the log shows end 0, the read end, inside a transport call.
      ASSERT_TRUE(
          log_->changed.wait_for(lock, std::chrono::seconds(5), [&] { return log_->busy[0]; }));
    }
    const auto start = Clock::now();
    c.close(*channel);
    EXPECT_LT(millisecondsSince(start), 2000);
    IPCPacket packet = junkPacket();
    EXPECT_EQ(CommBridgeImpl::kNotConnected, waitForPacket(*channel, packet));
    expectSamePacket(junkPacket(), packet);
    EXPECT_EQ(DropReason::kNone, channel->LastDropReason());
    channel.reset();  // joins a reader that ends by itself
    expectEachOpenClosedOnce();
  }
}

TEST_F(ScriptedChannelTest, BrokenReadPipeEndsChannelOnce) {
  auto channel = connectedChannel();
  // A good packet and then a broken pipe: the packet is still delivered, then the channel ends
  // with one notice and the reason kPeerClosed, and later sends are refused.
  script({chunk(header(1, 1, 2) + bytes("q\0")), {ReadStep::kBroken, ""}});
  IPCPacket packet;
  ASSERT_EQ(CommBridgeImpl::kOk, waitForPacket(*channel, packet));
  EXPECT_EQ(L"q", packet.text);
  expectEndedWithNotice(*channel);
  EXPECT_EQ(DropReason::kPeerClosed, channel->LastDropReason());
  EXPECT_EQ(CommBridgeImpl::kNotConnected, channel->SendPacket(sessionPacket(L"x")));
  channel.reset();
  expectEachOpenClosedOnce();
}

// The envelope the session puts around what it sends.
TEST(IPCPacketTest, SessionPacketEnvelope) {
  // makeSessionPacket builds the same envelope that sessionPacket builds by hand: type 10, tag
  // 0xFFFF, length 2 * 3 + 2 = 8.
  IPCPacket packet = makeSessionPacket(L"abc");
  EXPECT_EQ(packet.type, 10u);
  EXPECT_EQ(packet.tag, 0xFFFFu);
  EXPECT_EQ(packet.length, 8u);
  EXPECT_EQ(packet.text, L"abc");
  // Lengths count UTF-16 units: a character outside the BMP takes two.
  EXPECT_EQ(makeSessionPacket(L"\U0001D11E").length, 6u);
  // Empty text still counts the two-byte terminator.
  EXPECT_EQ(makeSessionPacket(L"").length, 2u);
}

}  // namespace
