// The session's control documents (root "msg"), the termination texts and
// the packet envelope of everything the session sends. Main thread only:
// documents go through the XML layer.
#ifndef KESTREL_APP_MESSAGES_H_
#define KESTREL_APP_MESSAGES_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ipc/ipc_packet.h"

namespace messages {

constexpr uint32_t kSessionPacketType = 10;
constexpr uint32_t kSessionPacketTag = 0xFFFF;

extern const wchar_t kMsgIdPath[];     // "/msg/msgId"
extern const wchar_t kTokenPath[];     // "/msg/token"
extern const wchar_t kPidPath[];       // "/msg/pid"
extern const wchar_t kPipeNamePath[];  // "/msg/pipeName"

extern const wchar_t kSync[];
extern const wchar_t kAuth[];
extern const wchar_t kAuthResp[];
extern const wchar_t kReinit[];

extern const wchar_t kTerminateChannel[];
extern const wchar_t kPipeClosed[];
// Sent when no action could answer a packet.
extern const wchar_t kFailOutput[];

// True only when the whole text is one of the two termination texts.
bool isTerminationText(const std::wstring& text);

// Serialised "<msg/>" with the given child elements appended in order. Empty
// when the document could not be built.
std::wstring buildMsgDocument(const std::vector<std::pair<std::wstring, std::wstring>>& fields);
std::wstring buildSync();
std::wstring buildAuthResponse(const std::wstring& eStatus, const std::wstring& signStatus);

// A packet the session sends: type 10, tag 0xFFFF, length in UTF-16 bytes
// with a terminating NUL.
IPCPacket makeSessionPacket(const std::wstring& text);

}  // namespace messages

#endif  // KESTREL_APP_MESSAGES_H_
