// The helper's side of the session's control documents (root "msg") and the
// termination texts. The packet envelope and "Terminate channel" are in
// protocol/wire_format.h; the client's side of the same documents is in
// protocol/client_documents.h. Main thread only: documents go through the
// XML layer.
#ifndef KESTREL_PROTOCOL_MESSAGES_H_
#define KESTREL_PROTOCOL_MESSAGES_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "xml/xml_document.h"

namespace messages {

extern const wchar_t kMsgIdPath[];     // "/msg/msgId"
extern const wchar_t kTokenPath[];     // "/msg/token"
extern const wchar_t kPidPath[];       // "/msg/pid"
extern const wchar_t kPipeNamePath[];  // "/msg/pipeName"

extern const wchar_t kSync[];
extern const wchar_t kAuth[];
extern const wchar_t kAuthResp[];
extern const wchar_t kReinit[];

// The other termination text, besides wire::kTerminateChannelText.
extern const wchar_t kPipeClosed[];

// True only when the whole text is one of the two termination texts.
bool isTerminationText(const std::wstring& text);

// True when doc is a REINIT message (msgId "REINIT", case-sensitive). Then
// pipeName is set to the text of the pipeName element, and left as it was
// when there is none. False, pipeName untouched, for anything else,
// including an empty document.
bool readReinit(const XmlDocumentPtr& doc, std::wstring& pipeName);

// Serialised "<msg/>" with the given child elements appended in order. Empty
// when the document could not be built.
std::wstring buildMsgDocument(const std::vector<std::pair<std::wstring, std::wstring>>& fields);
std::wstring buildSync();
std::wstring buildAuthResponse(const std::wstring& eStatus, const std::wstring& signStatus);

}  // namespace messages

#endif  // KESTREL_PROTOCOL_MESSAGES_H_
