// Portable code: no operating-system calls here.
#include "protocol/action_document.h"

#include "xml/xml_document.h"

namespace action_document {

const wchar_t kCreateProcess[] = L"createProcess";
const wchar_t kActionTypePath[] = L"/action/actionType";
const wchar_t kExecPathPath[] = L"/action/actionArgs/execPath";
const wchar_t kWaitForFinishPath[] = L"/action/actionArgs/waitForFinish";
const wchar_t kCmdArgsPath[] = L"/action/actionArgs/cmdArgs";
const wchar_t kCmdArgPath[] = L"/action/actionArgs/cmdArgs/cmdArg";
const wchar_t kTrue[] = L"true";

const wchar_t kSuccessOutput[] = L"<output><result>Success</result></output>";
const wchar_t kFailOutput[] = L"<output><result>Fail</result></output>";

namespace {

// base with one element after result holding code as a signed decimal.
std::wstring outputWithCode(const wchar_t* base, const wchar_t* element, uint32_t code) {
  XmlDocumentPtr document;
  XmlElementPtr root;
  std::wstring text;
  if (!loadXmlFromString(base, document) || !getDocumentElement(document, root) ||
      !appendTextElement(document, element, std::to_wstring(static_cast<int32_t>(code)), root) ||
      !getNodeXml(document, text))
    return kFailOutput;
  return text;
}

}  // namespace

std::wstring buildOutputDocument(const ActionResult& result) {
  switch (result.kind()) {
    case ActionResult::Kind::kRefused:
      break;
    case ActionResult::Kind::kStartFailed:
      return outputWithCode(kFailOutput, L"errCode", result.code());
    case ActionResult::Kind::kStarted:
      return kSuccessOutput;
    case ActionResult::Kind::kFinished:
      return outputWithCode(kSuccessOutput, L"retCode", result.code());
  }
  return kFailOutput;
}

}  // namespace action_document
