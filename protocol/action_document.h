// The action document a client sends and the output document the helper
// answers it with: the element paths the helper reads, and the answer as a
// type of its own that only this folder spells as text.
//
//   <action><actionType>createProcess</actionType><actionArgs>
//     <execPath/><waitForFinish/><cmdArgs><cmdArg/>...</cmdArgs>
//   </actionArgs></action>
//
//   <output><result>Success|Fail</result>[<retCode/>|<errCode/>]</output>
//
// Building the output goes through the XML layer: main thread only, on
// Windows inside the thread's COM apartment. The client's side of both
// documents is in protocol/client_documents.h.
#ifndef KESTREL_PROTOCOL_ACTION_DOCUMENT_H_
#define KESTREL_PROTOCOL_ACTION_DOCUMENT_H_

#include <cstdint>
#include <string>

namespace action_document {

extern const wchar_t kCreateProcess[];      // "createProcess", compared exactly
extern const wchar_t kActionTypePath[];     // "/action/actionType"
extern const wchar_t kExecPathPath[];       // "/action/actionArgs/execPath"
extern const wchar_t kWaitForFinishPath[];  // "/action/actionArgs/waitForFinish"
extern const wchar_t kCmdArgsPath[];        // "/action/actionArgs/cmdArgs"
extern const wchar_t kCmdArgPath[];         // "/action/actionArgs/cmdArgs/cmdArg"
// The waitForFinish text that asks for a wait; anything else does not.
extern const wchar_t kTrue[];  // "true"

}  // namespace action_document

// What one action came to, which the session answers the client with.
class ActionResult {
 public:
  enum class Kind {
    kRefused,      // nothing was started: plain Fail
    kStartFailed,  // the start itself failed: Fail and errCode
    kStarted,      // started, not waited for: plain Success
    kFinished,     // started and waited for: Success and retCode
  };

  static ActionResult refused() { return ActionResult(Kind::kRefused, 0); }
  static ActionResult startFailed(uint32_t systemError) {
    return ActionResult(Kind::kStartFailed, systemError);
  }
  static ActionResult started() { return ActionResult(Kind::kStarted, 0); }
  static ActionResult finished(uint32_t exitCode) {
    return ActionResult(Kind::kFinished, exitCode);
  }

  Kind kind() const { return kind_; }
  bool succeeded() const { return kind_ == Kind::kStarted || kind_ == Kind::kFinished; }
  // The system's error for kStartFailed, the program's exit code for
  // kFinished, 0 otherwise.
  uint32_t code() const { return code_; }

  bool operator==(const ActionResult& other) const {
    return kind_ == other.kind_ && code_ == other.code_;
  }
  bool operator!=(const ActionResult& other) const { return !(*this == other); }

 private:
  ActionResult(Kind kind, uint32_t code) : kind_(kind), code_(code) {}
  Kind kind_;
  uint32_t code_;
};

namespace action_document {

// The output document for result. The code element holds the code as a
// signed decimal, so an exit code with the top bit set reads as negative.
// The plain Fail text when the document could not be built.
std::wstring buildOutputDocument(const ActionResult& result);

// The two answers without a code element.
extern const wchar_t kSuccessOutput[];  // "<output><result>Success</result></output>"
extern const wchar_t kFailOutput[];     // "<output><result>Fail</result></output>"

}  // namespace action_document

#endif  // KESTREL_PROTOCOL_ACTION_DOCUMENT_H_
