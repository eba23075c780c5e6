// The client SDK (include/kestrel/client.h) over the session code of
// kestrel-client: the same default helper, the same path handling and
// warnings, the same statuses.
#include "kestrel/client.h"

#include "kestrel_version.h"
#include "client/lib/client_setup.h"
#include "client/lib/client_session.h"
#include "client/lib/client_system.h"
#include "util/path.h"
#include "util/process_info.h"
#include "util/text.h"

namespace kestrel {

namespace {

using kestrel_client::ExitStatus;

// The public statuses are kestrel-client's, value for value.
static_assert(kOk == static_cast<int>(ExitStatus::kOk), "status values");
static_assert(kInternalError == static_cast<int>(ExitStatus::kInternalError), "status values");
static_assert(kUsage == static_cast<int>(ExitStatus::kUsage), "status values");
static_assert(kPipesNotCreated == static_cast<int>(ExitStatus::kPipesNotCreated), "status values");
static_assert(kHelperNotStarted == static_cast<int>(ExitStatus::kHelperNotStarted),
              "status values");
static_assert(kHelperNotConnected == static_cast<int>(ExitStatus::kHelperNotConnected),
              "status values");
static_assert(kNoSync == static_cast<int>(ExitStatus::kNoSync), "status values");
static_assert(kNoAuthResponse == static_cast<int>(ExitStatus::kNoAuthResponse), "status values");
static_assert(kAuthRefused == static_cast<int>(ExitStatus::kAuthRefused), "status values");
static_assert(kClientNotTrusted == static_cast<int>(ExitStatus::kClientNotTrusted),
              "status values");
static_assert(kActionFailed == static_cast<int>(ExitStatus::kActionFailed), "status values");
static_assert(kChannelBroken == static_cast<int>(ExitStatus::kChannelBroken), "status values");
static_assert(kNoActionAnswer == static_cast<int>(ExitStatus::kNoActionAnswer), "status values");
static_assert(kHelperDidNotExit == static_cast<int>(ExitStatus::kHelperDidNotExit),
              "status values");
static_assert(sizeof(kestrel_client::kAllExitStatuses) / sizeof(ExitStatus) == 14,
              "every status has a public value");

int usage(std::ostream& err, const std::string& message) {
  err << "kestrel-client: error: " << message << '\n' << std::flush;
  return kUsage;
}

// The conversion replaces what it cannot read and stops at a NUL, so a text
// is taken only when it comes back unchanged.
bool wide(const std::string& text, std::wstring& out) {
  std::string back;
  return util::fromUtf8(text, out) && util::toUtf8(out, back) && back == text;
}

void copyCode(bool present, const std::wstring& text, bool& has, long long& value) {
  has = present && kestrel_client::readDecimalCode(text, value);
  if (!has)
    value = 0;
}

}  // namespace

int runActions(const Options& options,
               const std::vector<Action>& actions,
               std::ostream& out,
               std::ostream& err,
               std::vector<ActionResult>* results) {
  if (results != nullptr)
    results->clear();
  kestrel_client::SessionOptions session;
  session.elevate = options.elevate;
  session.verbose = options.verbose;
  session.output =
      options.quiet ? kestrel_client::OutputMode::kQuiet : kestrel_client::OutputMode::kText;
  const int timeouts[] = {options.connectTimeoutMs, options.replyTimeoutMs, options.waitTimeoutMs,
                          options.exitTimeoutMs};
  for (int timeout : timeouts) {
    if (timeout < 1)
      return usage(err, "every timeout must be at least 1 ms");
  }
  session.connectTimeoutMs = options.connectTimeoutMs;
  session.replyTimeoutMs = options.replyTimeoutMs;
  session.waitTimeoutMs = options.waitTimeoutMs;
  session.exitTimeoutMs = options.exitTimeoutMs;

  if (!wide(options.helperPath, session.helperPath))
    return usage(err, "the helper path is not UTF-8");
  if (session.helperPath.empty()) {
    std::wstring folder = util::ownProgramPath();
    if (!folder.empty() && util::removeFileSpec(folder))
      session.helperPath = kestrel_client::defaultHelperPath(folder);
    if (session.helperPath.empty())
      return usage(err, "cannot tell where this program is; name the helper in Options");
  }
  session.helperPath = kestrel_client::absolutePath(session.helperPath);

  for (size_t i = 0; i < actions.size(); ++i) {
    kestrel_client::RunAction action;
    bool ok = wide(actions[i].program, action.path);
    for (const std::string& argument : actions[i].arguments) {
      action.args.emplace_back();
      ok = ok && wide(argument, action.args.back());
    }
    if (!ok)
      return usage(err, "action " + std::to_string(i + 1) + " is not UTF-8");
    if (action.path.empty())
      return usage(err, "action " + std::to_string(i + 1) + " names no program");
    action.path = kestrel_client::absolutePath(action.path);
    action.wait = actions[i].wait;
    session.actions.push_back(std::move(action));
  }
  if (!options.quiet) {
    for (const std::string& warning : kestrel_client::argumentWarnings(session.actions))
      err << "kestrel-client: warning: " << warning << '\n';
    err << std::flush;
  }

  kestrel_client::SessionReport report;
  const ExitStatus status =
      kestrel_client::runSession(session, kestrel_client::startHelperProcess, out, err, &report);
  if (results != nullptr) {
    for (const kestrel_client::ActionOutput& answer : report.answers) {
      ActionResult result;
      util::toUtf8(answer.result, result.result);
      copyCode(answer.hasRetCode, answer.retCode, result.hasRetCode, result.retCode);
      copyCode(answer.hasErrCode, answer.errCode, result.hasErrCode, result.errCode);
      results->push_back(std::move(result));
    }
  }
  return static_cast<int>(status);
}

const char* describeStatus(int status) {
  for (ExitStatus known : kestrel_client::kAllExitStatuses) {
    if (static_cast<int>(known) == status)
      return kestrel_client::describeExitStatus(known);
  }
  return "unknown status";
}

const char* version() {
  return KESTREL_VERSION;
}

}  // namespace kestrel
