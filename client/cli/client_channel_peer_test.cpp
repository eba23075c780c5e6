// Who the client's pipes admit.
#include "client/cli/client_test_support.h"

namespace kestrel_client {
namespace {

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

}  // namespace
}  // namespace kestrel_client
