#include "app/helper_session.h"
#include "util/process_info.h"

#include <chrono>
#include <cwchar>
#include <memory>
#include <new>
#include <optional>

#include "actions/action_factory.h"
#include "protocol/action_document.h"
#include "protocol/messages.h"
#include "app/system.h"
#include "ipc/comm_bridge.h"
#include "protocol/wire_format.h"
#include "logging/logger.h"
#include "trust/auth_token.h"
#include "trust/process_verification.h"
#include "util/pinned_process.h"
#include "xml/com_apartment.h"
#include "xml/xml_document.h"

namespace {

constexpr int kAuthWaitSeconds = 5;
// How long the loop sleeps in one wait when nothing arrives; it then simply
// waits again. Any packet, or the end of the channel, wakes it at once.
constexpr auto kIdleWait = std::chrono::hours(1);
// How long a reconnect after REINIT waits for the new pipes: the client
// names pipes it has made, so a longer wait only serves a client that
// wants the helper parked.
constexpr auto kReconnectPatience = std::chrono::seconds(30);

template <typename... Args>
void logError(const wchar_t* format, Args... args) {
  kiln::getLogger().logger().error(L"", format, args...);
}

const wchar_t* boolText(bool value) {
  return value ? L"true" : L"false";
}

// The process-wide channel.
class SystemSessionChannel : public SessionChannel {
 public:
  CommBridgeImpl& channel() override { return *CommBridgeImpl::Instance(); }
  void drop() override { CommBridgeImpl::DestroyInstance(); }
};

class SystemPeerVerifier : public PeerVerifier {
 public:
  bool runsAsAdmin() override { return isUserAnAdmin(); }
  bool isTokenValid(const std::wstring& token) override { return validateAuthToken(token); }

  Expected beginFirstClientCheck(uint32_t& parentPid) override {
    if (isOsVersionBelow6())
      return Expected::kClaimed;
    // Enabled for the client check only: the programs started later
    // inherit the token as it then is.
    debug_.emplace();
    if (!debug_->enabled()) {
      logError(L"KestrelHelper: Unable to obtain privilege to debug other processes!");
      return Expected::kFailed;
    }
    parentPid = getParentProcessId(util::currentProcessId());
    if (parentPid == 0) {
      logError(L"KestrelHelper: Unable to obtain the parent process id!");
      return Expected::kFailed;
    }
    return Expected::kParent;
  }
  void endClientCheck() override { debug_.reset(); }

  bool isClientTrusted(const util::PinnedProcess& peer) override {
    return validateClientProcess(peer);
  }

 private:
  std::optional<ScopedDebugPrivilege> debug_;
};

// Ends the check of a client however validateAuthPacket leaves.
class ClientCheckScope {
 public:
  explicit ClientCheckScope(PeerVerifier& verifier) : verifier_(verifier) {}
  ~ClientCheckScope() { verifier_.endClientCheck(); }
  ClientCheckScope(const ClientCheckScope&) = delete;
  ClientCheckScope& operator=(const ClientCheckScope&) = delete;

 private:
  PeerVerifier& verifier_;
};

}  // namespace

HelperSession& HelperSession::instance() {
  static SystemSessionChannel channel;
  static SystemPeerVerifier verifier;
  static HelperSession session(channel, verifier);
  return session;
}

HelperSession::HelperSession(SessionChannel& channel, PeerVerifier& verifier)
    : channel_(channel), verifier_(verifier) {}

void HelperSession::logDropReason() {
  const DropReason reason = channel_.channel().LastDropReason();
  if (reason != DropReason::kNone)
    logError(L"Kestrel Helper: the channel to the client was dropped: %s", dropReasonText(reason));
}

void HelperSession::dropChannel() {
  logDropReason();
  channel_.drop();
}

void HelperSession::run() {
  // XML work needs COM on this thread; every document is released before
  // the apartment goes.
  ComApartment apartment;
  try {
    serve();
  } catch (const std::bad_alloc&) {
    // Whatever was being built is gone with the stack; what is left is to
    // say so and end as after any other failure.
    try {
      logError(L"Kestrel Helper: out of memory, ending the session");
    } catch (const std::bad_alloc&) {
    }
    channel_.drop();
  }
}

void HelperSession::serve() {
  if (handShakeWithClient() != HandshakeOutcome::kTrusted) {
    logError(L"Kestrel Helper: handShakeWithClient failed!");
    return;
  }
  for (;;) {
    if (servePackets() == LoopEnd::kTerminated)
      return;
    kiln::getLogger().logger().info(L"Kestrel Helper: Closing IPC Channel");
    dropChannel();
    if (!state_.reinitRequested)
      return;
    if (handShakeWithClient() != HandshakeOutcome::kTrusted) {
      logError(L"Kestrel Helper: handShakeWithClient failed!");
      return;
    }
  }
}

LoopEnd HelperSession::servePackets() {
  for (;;) {
    IPCPacket packet;
    // Sleeps in the queue until a packet or the end of the channel arrives.
    const ChannelStatus result = channel_.channel().WaitForPacket(packet, kIdleWait);
    if (isChannelFailure(result)) {
      logError(L"Kestrel Helper: ReadPacket returned error : %d", channelStatusCode(result));
      return LoopEnd::kChannelClosed;
    }
    if (result != ChannelStatus::kOk)
      continue;
    if (messages::isTerminationText(packet.text)) {
      // The channel queues the same text, as a local packet, when it ends
      // itself: only then is there a reason to log. A client that ends the
      // session with it has dropped nothing.
      if (packet.type == wire::kLocalPacketType)
        logDropReason();
      return LoopEnd::kTerminated;
    }

    // Parsed once, for the REINIT check and for the action.
    XmlDocumentPtr doc;
    loadXmlFromString(packet.text, doc);
    if (messages::readReinit(doc, state_.pipeName)) {
      state_.reinitRequested = true;
      if (!wire::isAcceptablePipeName(state_.pipeName)) {
        // Handled like a missing name: the reconnect below fails at once.
        logError(
            L"Kestrel Helper: the pipe name in REINIT holds a slash, a backslash or a "
            L"control character, or is too long");
        state_.pipeName.clear();
      }
      return LoopEnd::kReinit;
    }
    handleIPCPacket(packet, doc);
  }
}

bool HelperSession::handleIPCPacket(const IPCPacket& packet, const XmlDocumentPtr& document) {
  ActionResult result = ActionResult::refused();
  ActionFactory factory;
  factory.setDocumentText(packet.text);
  factory.setDocument(document);
  // Every client after a REINIT runs as this user too.
  factory.setClientUser(firstClientUser_);
  if (std::unique_ptr<ElevatedActionBase> action = factory.createAction()) {
    result = action->execute();
  } else {
    logError(L"Kestrel Helper: Action factory failed to create an object!");
  }
  const ChannelStatus sent = channel_.channel().SendPacket(
      makeSessionPacket(action_document::buildOutputDocument(result)));
  if (isChannelFailure(sent))
    logError(L"Kestrel Helper: error sending output packet : %d", channelStatusCode(sent));
  return true;
}

HandshakeOutcome HelperSession::handShakeWithClient() {
  if (!createIPCChannel()) {
    logError(L"Kestrel Helper: createIPCChannel failed !");
    return HandshakeOutcome::kNoChannel;
  }
  state_.isAdmin = verifier_.runsAsAdmin();
  if (!state_.isAdmin)
    logError(L"Kestrel Helper: Doesn't have admin priviliges!");

  if (!sendSyncPacket()) {
    logError(L"Kestrel Helper: Could not send SYNC pkt!");
    dropChannel();
    return HandshakeOutcome::kSyncNotSent;
  }
  std::wstring authText;
  if (!waitForAuthPacket(authText)) {
    logError(L"Kestrel Helper: Didnt recieve AUTH pkt in %d secs!", kAuthWaitSeconds);
    dropChannel();
    return HandshakeOutcome::kNoAuth;
  }
  if (!validateAuthPacket(authText)) {
    logError(L"Kestrel Helper: Validation of AUTH pkt failed!");
    dropChannel();
    return HandshakeOutcome::kBadAuth;
  }
  if (!sendAuthResponse(boolText(state_.isAdmin), boolText(state_.clientSigned))) {
    logError(L"Kestrel Helper: Could not send AUTH_RESP pkt!");
    dropChannel();
    return HandshakeOutcome::kAuthRespNotSent;
  }
  if (!state_.clientSigned) {
    // The reason is logged by the process check; the caller logs the
    // failed handshake.
    dropChannel();
    return HandshakeOutcome::kUntrusted;
  }
  return HandshakeOutcome::kTrusted;
}

bool HelperSession::createIPCChannel() {
  const ChannelStatus connected =
      state_.reinitRequested ? channel_.channel().Connect(state_.pipeName, kReconnectPatience)
                             : channel_.channel().Connect(state_.pipeName);
  if (connected != CommBridgeImpl::kOk) {
    logError(L"Kestrel Helper: Problem initializing Communication Channel. Quitting.");
    return false;
  }
  return true;
}

bool HelperSession::sendSyncPacket() {
  // Sent even when the document came out empty: SYNC is never skipped.
  const ChannelStatus result =
      channel_.channel().SendPacket(makeSessionPacket(messages::buildSync()));
  if (isChannelFailure(result)) {
    logError(L"Kestrel Helper: error sending SYNC packet : %d", channelStatusCode(result));
    return false;
  }
  return true;
}

bool HelperSession::waitForAuthPacket(std::wstring& text) {
  // A deadline, not a count of polls: on a loaded machine the limit must
  // still be five seconds.
  IPCPacket packet;
  const ChannelStatus result =
      channel_.channel().WaitForPacket(packet, std::chrono::seconds(kAuthWaitSeconds));
  if (isChannelFailure(result)) {
    logError(L"Kestrel Helper: ReadPacket during sync returned error : %d",
             channelStatusCode(result));
    return false;
  }
  if (result != CommBridgeImpl::kOk)
    return false;
  // The first packet after SYNC is taken, whatever it is.
  text = packet.text;
  return true;
}

bool HelperSession::validateAuthPacket(std::wstring text) {
  XmlDocumentPtr doc;
  std::wstring msgId, token, pid;
  if (!loadXmlFromString(text, doc) || !getNodeText(doc, messages::kMsgIdPath, msgId) ||
      msgId != messages::kAuth || !getNodeText(doc, messages::kTokenPath, token)) {
    return false;
  }
  if (!verifier_.isTokenValid(token)) {
    logError(L"Kestrel Helper: Invalid Auth token");
    return false;
  }
  if (!getNodeText(doc, messages::kPidPath, pid))
    return false;

  // Before any REINIT the process checked is the one that started us, not
  // the one the message names.
  uint32_t expected = 0;
  ClientCheckScope check(verifier_);
  const PeerVerifier::Expected who = state_.reinitRequested
                                         ? PeerVerifier::Expected::kClaimed
                                         : verifier_.beginFirstClientCheck(expected);
  if (who == PeerVerifier::Expected::kFailed)
    return false;
  if (who == PeerVerifier::Expected::kClaimed)
    expected = trust_internal::parseProcessId(pid);
  state_.clientSigned = validatePeer(expected);
  return true;
}

bool HelperSession::validatePeer(uint32_t expectedPid) {
  // Who holds the pipes is the kernel's word, not the client's: another
  // local user could otherwise take over a pipe name and borrow the
  // identity of a signed process it does not control.
  const util::PinnedProcess& reader = channel_.channel().PeerProcess(ipc::PipeEnd::kRead);
  const util::PinnedProcess& writer = channel_.channel().PeerProcess(ipc::PipeEnd::kWrite);
  if (!reader.valid() || !writer.valid()) {
    logError(L"Kestrel Helper: the system cannot say which process created the pipes");
    return false;
  }
  if (reader.pid() != writer.pid()) {
    logError(L"Kestrel Helper: the two pipes were created by different processes (%lu and %lu)",
             static_cast<unsigned long>(reader.pid()), static_cast<unsigned long>(writer.pid()));
    return false;
  }
  if (reader.pid() != expectedPid) {
    logError(L"Kestrel Helper: the pipes belong to process %lu, not to the client process %lu",
             static_cast<unsigned long>(reader.pid()), static_cast<unsigned long>(expectedPid));
    return false;
  }
  if (!reader.pinned()) {
    kiln::getLogger().logger().warn(
        L"", L"Kestrel Helper: the kernel gives no pinned peer; its user id was checked instead");
  }
  if (state_.reinitRequested && (reader.user().empty() || reader.user() != firstClientUser_)) {
    logError(L"Kestrel Helper: the client after REINIT runs as user %s, the first client as %s",
             reader.user().c_str(), firstClientUser_.c_str());
    return false;
  }
  if (!verifier_.isClientTrusted(reader))
    return false;
  if (!state_.reinitRequested)
    firstClientUser_ = reader.user();
  return true;
}

bool HelperSession::sendAuthResponse(std::wstring eStatus, std::wstring signStatus) {
  std::wstring text = messages::buildAuthResponse(eStatus, signStatus);
  if (text.empty())
    return true;
  const ChannelStatus result = channel_.channel().SendPacket(makeSessionPacket(text));
  if (isChannelFailure(result)) {
    logError(L"Kestrel Helper: error sending AUTH_RESP packet : %d", channelStatusCode(result));
    return false;
  }
  return true;
}
