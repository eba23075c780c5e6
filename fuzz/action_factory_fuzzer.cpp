// The action factory on the text of an action packet. The action is made
// and inspected, never executed: executing it would start programs.
//
// Input: the packet text as UTF-8 (decoded as the channel decodes a
// payload, so up to the first NUL).
//
// Checked against a separate reading of the same document: an action is
// made only for a document that loads, has the actionType "createProcess"
// and at most one cmdArgs list; its execPath, waitForFinish and arguments
// are what the document says. The launcher's own check that the command
// line names execPath holds for every path without a double quote.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "actions/action_factory.h"
#include "actions/process_launcher.h"
#include "fuzz/fuzz_support.h"
#include "util/text.h"
#include "xml/xml_document.h"

using fuzz_support::describe;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::wstring text;
  util::fromUtf8(std::string(reinterpret_cast<const char*>(data), size), text);

  ActionFactory factory;
  factory.setDocumentText(text);
  FUZZ_REQUIRE(factory.documentText() == text, "documentText");
  const std::unique_ptr<ElevatedActionBase> action = factory.createAction();

  XmlDocumentPtr doc;
  const bool loaded = loadXmlFromString(text, doc);
  std::wstring actionType;
  getNodeText(doc, L"/action/actionType", actionType);
  int32_t lists = 0;
  selectNodeList(doc, L"/action/actionArgs/cmdArgs", &lists);
  const bool accepted = loaded && actionType == L"createProcess" && lists <= 1;
  FUZZ_REQUIRE(static_cast<bool>(action) == accepted, "an action made for the wrong document",
               std::string(action ? "made" : "not made") + " for " + describe(text));
  if (!action)
    return 0;

  const auto* launcher = dynamic_cast<const ProcessLauncher*>(action.get());
  FUZZ_REQUIRE(launcher != nullptr, "createProcess made another kind of action");

  std::wstring execPath;
  getNodeText(doc, L"/action/actionArgs/execPath", execPath);
  FUZZ_REQUIRE(launcher->execPath() == execPath, "execPath", describe(launcher->execPath()));

  std::wstring wait;
  const bool hasWait = getNodeText(doc, L"/action/actionArgs/waitForFinish", wait);
  FUZZ_REQUIRE(launcher->waitForFinish() == (hasWait && wait == L"true"), "waitForFinish");

  int32_t count = 0;
  selectNodeList(doc, L"/action/actionArgs/cmdArgs/cmdArg", &count);
  const std::vector<std::wstring>& args = launcher->cmdArgs();
  FUZZ_REQUIRE(args.size() == static_cast<size_t>(count), "cmdArgs count",
               std::to_string(args.size()) + " of " + std::to_string(count));
  for (size_t i = 0; i < args.size(); ++i) {
    std::wstring arg;
    getNodeText(doc, L"/action/actionArgs/cmdArgs/cmdArg[" + std::to_wstring(i) + L"]", arg);
    FUZZ_REQUIRE(args[i] == arg, "cmdArg", std::to_string(i) + ": " + describe(args[i]));
  }

  // What execute() checks first, before anything touches the file system.
  const std::wstring program = actions_internal::programNamedBy(
      actions_internal::buildCommandLine(launcher->execPath(), launcher->cmdArgs()));
  if (launcher->execPath().find(L'"') == std::wstring::npos)
    FUZZ_REQUIRE(program == launcher->execPath(), "the command line names another program",
                 describe(program) + " for " + describe(launcher->execPath()));
  else
    FUZZ_REQUIRE(program != launcher->execPath(),
                 "a path with a quote passes the launcher's check");
  return 0;
}
