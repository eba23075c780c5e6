// Turns the text of an action packet into an action object. One factory
// serves one packet: set its document text, then call createAction. Main
// thread only; on Windows inside the thread's COM apartment (the parsed
// document lives as long as the factory). Failures are logged at ERROR
// level and give no action.
#ifndef KESTREL_ACTIONS_ACTION_FACTORY_H_
#define KESTREL_ACTIONS_ACTION_FACTORY_H_

#include <memory>
#include <string>

#include "actions/elevated_action_base.h"
#include "actions/process_launcher.h"
#include "xml/xml_document.h"

class ActionFactory {
 public:
  ActionFactory() = default;
  ActionFactory(const ActionFactory&) = delete;
  ActionFactory& operator=(const ActionFactory&) = delete;

  void setDocumentText(const std::wstring& text) {
    documentText_ = text;
    parsed_ = false;
  }
  // The packet's document, parsed already by the caller, so that it is not
  // parsed twice; an empty pointer stands for text that is not XML. The text
  // set before is then not used.
  void setDocument(const XmlDocumentPtr& document) {
    document_ = document;
    parsed_ = true;
  }
  const std::wstring& documentText() const { return documentText_; }
  // The user the verified client runs as (util::PinnedProcess::user()),
  // handed to the actions it asks for: on Linux a program may lie in that
  // user's folders as well as in the administrator's. Empty: the
  // administrator's only.
  void setClientUser(const std::wstring& user) { clientUser_ = user; }

  // Parses the document text (unless a parsed document was given) and makes
  // the action its actionType names ("createProcess", compared exactly);
  // null for any other type, for a missing one and for text that is not XML.
  std::unique_ptr<ElevatedActionBase> createAction();

  // A launcher from the parsed document's actionArgs. What is missing is
  // logged and left empty; an empty path then fails the signature check.
  std::unique_ptr<ProcessLauncher> createProcessLauncher();

 private:
  std::wstring documentText_;
  XmlDocumentPtr document_;
  bool parsed_ = false;
  std::wstring clientUser_;
};

#endif  // KESTREL_ACTIONS_ACTION_FACTORY_H_
