// The process-wide session object: the handshake with the client and the
// packet loop that serves its actions. Main thread only: no lock.
#ifndef KESTREL_APP_HELPER_SESSION_H_
#define KESTREL_APP_HELPER_SESSION_H_

#include <cstdint>
#include <string>

#include "xml/xml_document.h"

struct IPCPacket;

class HelperSession {
 public:
  static HelperSession& instance();

  // Handshake and packet loop, reconnecting after a REINIT; returns when the
  // session is over.
  void run();

  bool handShakeWithClient();
  bool createIPCChannel();
  bool sendSyncPacket();
  bool waitForAuthPacket(std::wstring& text);
  bool validateAuthPacket(std::wstring text);
  bool sendAuthResponse(std::wstring eStatus, std::wstring signStatus);
  // Answers one action packet with exactly one output document. `document`
  // is the packet's text parsed, empty when the text is not XML.
  bool handleIPCPacket(const IPCPacket& packet, const XmlDocumentPtr& document);

  bool isAdmin = false;
  bool clientSigned = false;
  std::wstring pipeName;
  bool reinitRequested = false;

 private:
  HelperSession() = default;
  HelperSession(const HelperSession&) = delete;
  HelperSession& operator=(const HelperSession&) = delete;

  // The handshake and the packet loop of run(), which adds what must hold
  // whatever way they end.
  void serve();
  // Serves packets until the channel ends. True when the session must end
  // at once (a termination text), false when it goes on to closing.
  bool servePackets();
  // Whether the process on the other end of both pipes, as the kernel
  // reports it, is the expected client and runs a signed program. Logs
  // what did not match.
  bool validatePeer(uint32_t expectedPid);

  // The user the first verified client ran as; a client after a REINIT must
  // run as the same user.
  std::wstring firstClientUser_;
};

#endif  // KESTREL_APP_HELPER_SESSION_H_
