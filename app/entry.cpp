#include "app/entry.h"

#include <memory>
#include <utility>

#include "app/cmd_line_parser.h"
#include "app/helper_session.h"
#include "ipc/wire_format.h"
#include "logging/log_target_default.h"
#include "logging/logger.h"
#include "logging/target_registry.h"
#include "util/path.h"

void setupLogging(kiln::LoggerHandle& handle) {
  auto owned = std::make_unique<kiln::LogTargetDefault>();
  // The handle owns the target from here on; the registry only refers to it.
  kiln::LogTargetDefault* target = owned.get();
  handle.resetTarget(std::move(owned));

  std::wstring temp;
  util::getTempPath(temp);
  if (!temp.empty()) {
    // The temporary path already ends with a separator, so the folder path
    // carries a doubled one, which both file systems accept.
    std::wstring folder = temp + util::kPathSeparator + L"NorvaleDownload";
    util::createDirectoryTree(folder);
    target->setLogFolder(folder.c_str());
  } else {
    target->setLogFolder(L"");
  }
  target->readLevelMarkers();
  kiln::TargetRegistry::instance()->addTarget(target);
}

bool getPipeNameFromCommandLine(int argc, const wchar_t* const* argv) {
  CmdLineParser parser;
  parser.parse(argc, argv);
  std::wstring pipeName;
  if (!parser.getValue(L"pipename", pipeName) || pipeName.empty())
    return false;
  // The name itself stays out of the log: it could forge lines there.
  if (!wire::isAcceptablePipeName(pipeName)) {
    kiln::getLogger().logger().error(
        L"",
        L"Kestrel Helper: the pipe name holds a slash, a backslash or a control character, "
        L"or is too long");
    return false;
  }
  HelperSession::instance().pipeName = pipeName;
  return true;
}

int helperMain(int argc, wchar_t** argv) {
  kiln::LoggerHandle startup = kiln::getLogger();
  setupLogging(startup);

  if (!getPipeNameFromCommandLine(argc, argv)) {
    kiln::getLogger().logger().error(L"",
                                     L"Kestrel Helper: No pipe name argument passed. Quitting!");
    return 0;
  }
  HelperSession::instance().run();
  return 0;
}
