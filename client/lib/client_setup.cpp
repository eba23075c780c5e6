/*
 * Prepares a session without starting it. argumentWarnings checks each RunAction's path and
 * arguments for text that the helper's unquoted command line would split or drop.
 * defaultHelperPath resolves the platform's helper places against a client folder and prefers one
 * that already holds a file. installedHelperPath passes it the folder of the running program.
 */
#include "client/lib/client_setup.h"

#include "client/lib/client_system.h"
#include "util/path.h"
#include "util/process_info.h"
#include "util/text.h"

namespace kestrel_client {

namespace {

std::string utf8(const std::wstring& text) {
  std::string out;
  util::toUtf8(text, out);
  return out;
}

}  // namespace

std::vector<std::string> argumentWarnings(const std::vector<RunAction>& actions) {
  std::vector<std::string> warnings;
  for (size_t i = 0; i < actions.size(); ++i) {
    // Actions are numbered from 1, so the first element is reported as "action 1".
    const std::string label = "action " + std::to_string(i + 1);
    if (actions[i].path.find(L'"') != std::wstring::npos) {
      warnings.push_back(label + ": the program path holds a double quote, which ends the " +
                         "helper's quoting of it");
    }
    for (const std::wstring& arg : actions[i].args) {
      if (arg.empty()) {
        warnings.push_back(label + ": an empty argument does not reach the program");
      } else if (arg.find_first_of(L" \t\"") != std::wstring::npos) {
        // The argument is converted to UTF-8 because the warnings are narrow strings.
        warnings.push_back(label + ": the argument '" + utf8(arg) +
                           "' holds a blank or a double quote; the helper passes arguments "
                           "unquoted, so the program will not see it as one argument");
      }
    }
  }
  return warnings;
}

std::wstring defaultHelperPath(const std::wstring& clientFolder) {
  std::wstring first;
  for (size_t i = 0; i < kDefaultHelperPlaceCount; ++i) {
    // "../" goes up a folder here, so that the path names the helper the
    // way an installation (and its polkit action) does.
    std::wstring path = clientFolder;
    std::wstring place = kDefaultHelperPlaces[i];
    bool ok = true;
    // Each leading "../" drops one folder from path. For clientFolder /opt/k/bin and place
    // ../libexec/kestrel/kestrel-helper, this leaves /opt/k and libexec/kestrel/kestrel-helper.
    while (ok && place.compare(0, 3, L"../") == 0) {
      ok = util::removeFileSpec(path);
      place.erase(0, 3);
    }
    if (!ok || !util::appendPath(path, place))
      continue;
    if (util::fileExists(path))
      return path;
    // The first path that could be formed is kept, so a missing helper still yields a path to
    // report.
    if (first.empty())
      first = path;
  }
  return first;
}

std::wstring installedHelperPath() {
  std::wstring folder = util::ownProgramPath();
  // ownProgramPath names the program file, so removing its last part leaves the folder it sits in.
  if (folder.empty() || !util::removeFileSpec(folder))
    return std::wstring();
  return defaultHelperPath(folder);
}

}  // namespace kestrel_client
