// The session object: the handshake with the client and the packet loop
// that serves its actions. Main thread only: no lock.
//
// The helper has one, HelperSession::instance(), over the process-wide
// channel and the system's checks of the client. A session of its own can
// be made over any channel and any verifier, which is how the tests drive
// every session rule without a helper process.
#ifndef KESTREL_APP_HELPER_SESSION_H_
#define KESTREL_APP_HELPER_SESSION_H_

#include <cstdint>
#include <string>

#include "xml/xml_document.h"

class CommBridgeImpl;
struct IPCPacket;
namespace util {
class PinnedProcess;
}

// Where the session gets its channel. One channel at a time.
class SessionChannel {
 public:
  virtual ~SessionChannel() = default;
  // The channel to connect or use, made when there is none.
  virtual CommBridgeImpl& channel() = 0;
  // Stops, closes and forgets the channel; the next channel() makes a new
  // one.
  virtual void drop() = 0;
};

// The system's word on the helper and its client.
class PeerVerifier {
 public:
  virtual ~PeerVerifier() = default;

  virtual bool runsAsAdmin() = 0;
  // Whether the token of an AUTH message is one for now.
  virtual bool isTokenValid(const std::wstring& token) = 0;

  // Which process the first client must be.
  enum class Expected {
    kParent,   // the one that started the helper; its id is set
    kClaimed,  // the system cannot say: the id the client gave is checked
    kFailed,   // the check cannot be made (logged)
  };
  // Begins the check of a first client; what it enables for the check stays
  // enabled until endClientCheck.
  virtual Expected beginFirstClientCheck(uint32_t& parentPid) = 0;
  virtual void endClientCheck() = 0;
  // Whether the process that holds the pipes runs a program the helper
  // trusts. Logs what did not match.
  virtual bool isClientTrusted(const util::PinnedProcess& peer) = 0;
};

// How a handshake ended.
enum class HandshakeOutcome {
  kTrusted,          // AUTH_RESP sent to a trusted client: serve its packets
  kNoChannel,        // the pipes could not be opened
  kSyncNotSent,      // SYNC could not be sent
  kNoAuth,           // nothing came within the time allowed
  kBadAuth,          // the first packet was no valid AUTH
  kAuthRespNotSent,  // AUTH_RESP could not be sent
  kUntrusted,        // AUTH_RESP sent, but the client is not trusted
};

// How the packet loop ended.
enum class LoopEnd {
  kTerminated,     // a termination text: the session ends at once
  kChannelClosed,  // the channel ended or failed: close, then reconnect after a REINIT
  kReinit,         // a REINIT message: close, then reconnect to the pipes it names
};

class HelperSession {
 public:
  // The helper's own session, over the process-wide channel and the
  // system's checks.
  static HelperSession& instance();

  HelperSession(SessionChannel& channel, PeerVerifier& verifier);
  HelperSession(const HelperSession&) = delete;
  HelperSession& operator=(const HelperSession&) = delete;

  // Handshake and packet loop, reconnecting after a REINIT; returns when the
  // session is over.
  void run();

  HandshakeOutcome handShakeWithClient();
  bool createIPCChannel();
  bool sendSyncPacket();
  bool waitForAuthPacket(std::wstring& text);
  bool validateAuthPacket(std::wstring text);
  bool sendAuthResponse(std::wstring eStatus, std::wstring signStatus);
  // Answers one action packet with exactly one output document. `document`
  // is the packet's text parsed, empty when the text is not XML.
  bool handleIPCPacket(const IPCPacket& packet, const XmlDocumentPtr& document);
  // Serves packets until the channel ends or a termination text arrives.
  LoopEnd servePackets();

  struct State {
    bool isAdmin = false;
    bool clientSigned = false;
    std::wstring pipeName;
    bool reinitRequested = false;
  };
  const State& state() const { return state_; }
  // The base name of the client's pipes, from the command line.
  void setPipeName(const std::wstring& pipeName) { state_.pipeName = pipeName; }

 private:
  // The handshake and the packet loop of run(), which adds what must hold
  // whatever way they end.
  void serve();
  // Whether the process on the other end of both pipes, as the kernel
  // reports it, is the expected client and runs a signed program. Logs
  // what did not match.
  bool validatePeer(uint32_t expectedPid);
  // Closes the channel, after saying why it ended, if it ended itself.
  void dropChannel();
  void logDropReason();

  SessionChannel& channel_;
  PeerVerifier& verifier_;
  State state_;
  // The user the first verified client ran as; a client after a REINIT must
  // run as the same user.
  std::wstring firstClientUser_;
};

#endif  // KESTREL_APP_HELPER_SESSION_H_
