// Portable code: no operating-system calls here.
#include "actions/action_factory.h"

#include <cstdint>
#include <utility>
#include <vector>

#include "logging/logger.h"
#include "protocol/action_document.h"

namespace {

void logError(const wchar_t* message) {
  kiln::getLogger().logger().error(L"", message);
}

}  // namespace

std::unique_ptr<ElevatedActionBase> ActionFactory::createAction() {
  if (!parsed_) {
    // A text that does not parse must not leave an earlier document in place.
    document_.reset();
    loadXmlFromString(documentText_, document_);
  }
  if (!document_)
    logError(L"Failed to initialize xml string");

  std::wstring actionType;
  if (!getNodeText(document_, action_document::kActionTypePath, actionType))
    logError(L"No actionType node in xml!");

  if (actionType == action_document::kCreateProcess)
    return createProcessLauncher();
  return nullptr;
}

std::unique_ptr<ProcessLauncher> ActionFactory::createProcessLauncher() {
  std::wstring execPath;
  if (!getNodeText(document_, action_document::kExecPathPath, execPath))
    logError(L"No execPath node in xml!");

  std::wstring waitText;
  getNodeText(document_, action_document::kWaitForFinishPath, waitText);
  const bool waitForFinish = (waitText == action_document::kTrue);

  // Two lists would be read as one with arguments missing; a document that
  // cannot say what to run is not run at all.
  int32_t lists = 0;
  selectNodeList(document_, action_document::kCmdArgsPath, &lists);
  if (lists > 1) {
    logError(L"Kestrel Helper: the action has more than one cmdArgs list");
    return nullptr;
  }

  std::vector<std::wstring> cmdArgs;
  if (hasNodes(document_, action_document::kCmdArgsPath)) {
    int32_t count = 0;
    selectNodeList(document_, std::wstring(action_document::kCmdArgPath), &count);
    for (int32_t i = 0; i < count; ++i) {
      std::wstring arg;
      if (getNodeText(
              document_,
              std::wstring(action_document::kCmdArgPath) + (L"[" + std::to_wstring(i) + L"]"), arg))
        cmdArgs.push_back(std::move(arg));
    }
  } else {
    logError(L"No cmdArgs nodes in xml!");
  }

  std::unique_ptr<ProcessLauncher> launcher(
      new ProcessLauncher(std::move(cmdArgs), std::move(execPath), waitForFinish));
  launcher->clientUser_ = clientUser_;
  return launcher;
}
