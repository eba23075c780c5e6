#include "app/helper_session.h"

#include <chrono>
#include <cwchar>
#include <memory>
#include <thread>

#include "actions/action_factory.h"
#include "app/messages.h"
#include "app/system.h"
#include "ipc/comm_bridge.h"
#include "logging/logger.h"
#include "trust/auth_token.h"
#include "trust/process_verification.h"
#include "xml/com_apartment.h"
#include "xml/xml_document.h"

namespace {

constexpr int kAuthPolls = 500;
constexpr int kAuthWaitSeconds = 5;
constexpr auto kPollPause = std::chrono::milliseconds(10);

template <typename... Args>
void logError(const wchar_t* format, Args... args) {
  kiln::getLogger().logger().error(L"", format, args...);
}

void pause() {
  std::this_thread::sleep_for(kPollPause);
}

CommBridgeImpl& channel() {
  return *CommBridgeImpl::Instance();
}

const wchar_t* boolText(bool value) {
  return value ? L"true" : L"false";
}

}  // namespace

HelperSession& HelperSession::instance() {
  static HelperSession session;
  return session;
}

void HelperSession::run() {
  // XML work needs COM on this thread; every document is released before
  // the apartment goes.
  ComApartment apartment;
  if (!handShakeWithClient()) {
    logError(L"Kestrel Helper: handShakeWithClient failed!");
    return;
  }
  for (;;) {
    if (servePackets())
      return;
    kiln::getLogger().logger().info(L"Kestrel Helper: Closing IPC Channel");
    CommBridgeImpl::DestroyInstance();
    if (!reinitRequested)
      return;
    if (!handShakeWithClient()) {
      logError(L"Kestrel Helper: handShakeWithClient failed!");
      return;
    }
  }
}

bool HelperSession::servePackets() {
  for (;;) {
    IPCPacket packet;
    int result = channel().ReadPacket(packet);
    if (result < 0) {
      logError(L"Kestrel Helper: ReadPacket returned error : %d", result);
      return false;
    }
    if (result > 0) {
      pause();
      continue;
    }
    if (messages::isTerminationText(packet.text))
      return true;

    std::wstring msgId;
    {
      XmlDocumentPtr doc;
      loadXmlFromString(packet.text, doc);
      getNodeText(doc, messages::kMsgIdPath, msgId);
      if (msgId == messages::kReinit) {
        reinitRequested = true;
        // Without a pipeName element the name stays as it was.
        getNodeText(doc, messages::kPipeNamePath, pipeName);
        return false;
      }
    }
    handleIPCPacket(packet);
    pause();
  }
}

bool HelperSession::handleIPCPacket(const IPCPacket& packet) {
  std::wstring answer;
  ActionFactory factory;
  factory.setDocumentText(packet.text);
  if (std::unique_ptr<ElevatedActionBase> action = factory.createAction()) {
    answer = action->execute();
  } else {
    logError(L"Kestrel Helper: Action factory failed to create an object!");
    answer = messages::kFailOutput;
  }
  if (answer.empty())
    answer = messages::kFailOutput;
  int result = channel().SendPacket(messages::makeSessionPacket(answer));
  if (result < 0)
    logError(L"Kestrel Helper: error sending output packet : %d", result);
  return true;
}

bool HelperSession::handShakeWithClient() {
  if (!createIPCChannel()) {
    logError(L"Kestrel Helper: createIPCChannel failed !");
    return false;
  }
  isAdmin = isUserAnAdmin();
  if (!isAdmin)
    logError(L"Kestrel Helper: Doesn't have admin priviliges!");

  if (!sendSyncPacket()) {
    logError(L"Kestrel Helper: Could not send SYNC pkt!");
    CommBridgeImpl::DestroyInstance();
    return false;
  }
  std::wstring authText;
  if (!waitForAuthPacket(authText)) {
    logError(L"Kestrel Helper: Didnt recieve AUTH pkt in %d secs!", kAuthWaitSeconds);
    CommBridgeImpl::DestroyInstance();
    return false;
  }
  if (!validateAuthPacket(authText)) {
    logError(L"Kestrel Helper: Validation of AUTH pkt failed!");
    CommBridgeImpl::DestroyInstance();
    return false;
  }
  if (!sendAuthResponse(boolText(isAdmin), boolText(clientSigned))) {
    logError(L"Kestrel Helper: Could not send AUTH_RESP pkt!");
    CommBridgeImpl::DestroyInstance();
    return false;
  }
  if (!clientSigned) {
    // The reason is logged by the process check; the caller logs the
    // failed handshake.
    CommBridgeImpl::DestroyInstance();
    return false;
  }
  return true;
}

bool HelperSession::createIPCChannel() {
  if (channel().Connect(pipeName) != CommBridgeImpl::kOk) {
    logError(L"Kestrel Helper: Problem initializing Communication Channel. Quitting.");
    return false;
  }
  return true;
}

bool HelperSession::sendSyncPacket() {
  // Sent even when the document came out empty: SYNC is never skipped.
  int result = channel().SendPacket(messages::makeSessionPacket(messages::buildSync()));
  if (result < 0) {
    logError(L"Kestrel Helper: error sending SYNC packet : %d", result);
    return false;
  }
  return true;
}

bool HelperSession::waitForAuthPacket(std::wstring& text) {
  for (int poll = 0; poll < kAuthPolls; ++poll) {
    IPCPacket packet;
    int result = channel().ReadPacket(packet);
    if (result < 0) {
      logError(L"Kestrel Helper: ReadPacket during sync returned error : %d", result);
      return false;
    }
    if (result == CommBridgeImpl::kOk) {
      // The first packet after SYNC is taken, whatever it is.
      text = packet.text;
      return true;
    }
    pause();
  }
  return false;
}

bool HelperSession::validateAuthPacket(std::wstring text) {
  XmlDocumentPtr doc;
  std::wstring msgId, token, pid;
  if (!loadXmlFromString(text, doc) || !getNodeText(doc, messages::kMsgIdPath, msgId) ||
      msgId != messages::kAuth || !getNodeText(doc, messages::kTokenPath, token)) {
    return false;
  }
  if (!validateAuthToken(token)) {
    logError(L"Kestrel Helper: Invalid Auth token");
    return false;
  }
  if (!getNodeText(doc, messages::kPidPath, pid))
    return false;

  // Before any REINIT the process checked is the one that started us, not
  // the one the message names.
  if (!isOsVersionBelow6() && !reinitRequested) {
    if (!enableDebugPrivilege()) {
      logError(L"KestrelHelper: Unable to obtain privilege to debug other processes!");
      return false;
    }
    uint32_t parent = getParentProcessId(currentProcessId());
    if (parent == 0) {
      logError(L"KestrelHelper: Unable to obtain the parent process id!");
      return false;
    }
    wchar_t buffer[16] = {};
    swprintf(buffer, 16, L"%lu", static_cast<unsigned long>(parent));
    pid = buffer;
  }
  clientSigned = validateClientProcess(pid);
  return true;
}

bool HelperSession::sendAuthResponse(std::wstring eStatus, std::wstring signStatus) {
  std::wstring text = messages::buildAuthResponse(eStatus, signStatus);
  if (text.empty())
    return true;
  int result = channel().SendPacket(messages::makeSessionPacket(text));
  if (result < 0) {
    logError(L"Kestrel Helper: error sending AUTH_RESP packet : %d", result);
    return false;
  }
  return true;
}
