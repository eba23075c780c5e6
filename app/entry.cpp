#include "app/entry.h"

#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "app/cmd_line_parser.h"
#include "app/helper_session.h"
#include "logging/log_names.h"
#include "protocol/wire_format.h"
#include "logging/log_target_default.h"
#include "logging/logger.h"
#include "logging/target_registry.h"
#include "util/path.h"
#include "util/secure_folder.h"

namespace {

// Start-up has no log yet when these happen; whoever started the helper
// sees them on its standard error (Linux; a Windows GUI program has none).
void reportLogProblem(const std::string& problem) {
  std::fprintf(stderr, "kestrel-helper: no log: %s\n", problem.c_str());
}

}  // namespace

void setupLogging(kiln::LoggerHandle& handle) {
  auto owned = std::make_unique<kiln::LogTargetDefault>();
  // The handle owns the target from here on; the registry only refers to it.
  kiln::LogTargetDefault* target = owned.get();
  handle.resetTarget(std::move(owned));

  // Root's or an elevated helper's temporary folder is one no other user
  // can write; the level markers and everything else the process keeps in
  // its temporary folder go there too. When that folder cannot be made
  // safe, there is no log rather than one that others can touch.
  std::wstring temp;
  std::string problem;
  if (!util::helperTempPath(temp, problem) && !problem.empty()) {
    reportLogProblem(problem);
    return;
  }
  // An empty path (the system reports no temporary folder) leaves the
  // choice to setLogFolder, as before.
  util::setProcessTempFolder(temp);
  if (!temp.empty()) {
    if (!util::isDirectory(temp))
      util::createDirectoryTree(temp);
    // The temporary path already ends with a separator, so the folder path
    // carries a doubled one, which both file systems accept.
    std::wstring folder = temp + util::kPathSeparator + kiln::kLogFolderName;
    if (!util::makeSecureFolder(folder, false, problem))
      reportLogProblem(problem);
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
  HelperSession::instance().setPipeName(pipeName);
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
