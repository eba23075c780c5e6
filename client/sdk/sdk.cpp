// The client SDK (include/kestrel/client.h) over the session code of
// kestrel-client: the same default helper, the same path handling and
// warnings, the same statuses. It prints nothing: what kestrel-client would
// print comes back in the Report.
#include "kestrel/client.h"
#include "client/sdk/sdk_internal.h"

#include "kestrel_version.h"
#include "client/lib/client_setup.h"
#include "client/lib/client_session.h"
#include "client/lib/client_system.h"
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
// Adding a status to ExitStatus changes this count and stops the build until the status gets a
// public value and an assertion above.
static_assert(kestrel_client::kExitStatusCount == 14, "every status has a public value");

// The conversion replaces what it cannot read and stops at a NUL, so a text
// is taken only when it comes back unchanged.
bool wide(const std::string& text, std::wstring& out) {
  // Refuses any text that does not survive the round trip. For example, the 8 bytes "cut\0here"
  // convert only as far as "cut", so the bytes that come back are 3 and not 8, and the argument is
  // refused.
  std::string back;
  return util::fromUtf8(text, out) && util::toUtf8(out, back) && back == text;
}

// `has` is true only when the code is present and reads as a decimal number; otherwise value is
// zeroed, so a result never carries a partly read or stale number.
void copyCode(bool present, const std::wstring& text, bool& has, long long& value) {
  has = present && kestrel_client::readDecimalCode(text, value);
  if (!has)
    value = 0;
}

// Everything into the report, nothing printed.
class ReportObserver : public kestrel_client::SessionObserver {
 public:
  explicit ReportObserver(Report& report) : report_(report) {}

  // Only refusals are kept, with their 1-based number, because results are built afterwards from
  // the session's answers in addResults.
  void answered(size_t number,
                const kestrel_client::RunAction&,
                const kestrel_client::ActionOutput&,
                const kestrel_client::RefusalDiagnosis* diagnosis) override {
    if (diagnosis != nullptr)
      refusals_.push_back({number, *diagnosis});
  }
  // The status is not stored here; run returns it separately. Failures and notes both land in
  // report.errors.
  void failed(ExitStatus, const std::string& message) override {
    report_.errors.push_back(message);
  }
  void note(const std::string& message) override { report_.errors.push_back(message); }
  // Called by run for the argument warnings, before the session starts.
  void warning(const std::string& message) { report_.warnings.push_back(message); }

  // The answers read, with the diagnosis of each program the helper refused.
  void addResults(const kestrel_client::SessionReport& session) {
    for (const kestrel_client::ActionOutput& answer : session.answers) {
      ActionResult result;
      util::toUtf8(answer.result, result.result);
      copyCode(answer.hasRetCode, answer.retCode, result.hasRetCode, result.retCode);
      copyCode(answer.hasErrCode, answer.errCode, result.hasErrCode, result.errCode);
      report_.results.push_back(std::move(result));
    }
    for (const Refusal& refusal : refusals_) {
      // Numbers outside 1..results.size() attach to nothing. For example, a diagnosis numbered 3
      // after two answers is dropped.
      if (refusal.number == 0 || refusal.number > report_.results.size())
        continue;
      // Number 1 is the first answer, at index 0.
      ActionResult& result = report_.results[refusal.number - 1];
      result.refusalCause = kestrel_client::refusalCauseName(refusal.diagnosis.cause);
      result.refusal = refusal.diagnosis.text;
    }
  }

 private:
  struct Refusal {
    size_t number;  // from 1
    kestrel_client::RefusalDiagnosis diagnosis;
  };
  Report& report_;
  std::vector<Refusal> refusals_;
};

// Every check before the session goes through here: the message lands in report.errors, nothing is
// started and results stay empty.
int usage(ReportObserver& sink, const std::string& message) {
  sink.failed(ExitStatus::kUsage, message);
  return kUsage;
}

int run(const Options& options,
        const std::vector<Action>& actions,
        const kestrel_client::HelperLauncher& launcher,
        ReportObserver& sink) {
  kestrel_client::SessionOptions session;
  session.elevate = options.elevate;
  // All four timeouts are checked before any is copied. Zero or a negative value, such as -5,
  // gives kUsage.
  const int timeouts[] = {options.connectTimeoutMs, options.replyTimeoutMs, options.waitTimeoutMs,
                          options.exitTimeoutMs};
  for (int timeout : timeouts) {
    if (timeout < 1)
      return usage(sink, "every timeout must be at least 1 ms");
  }
  session.connectTimeoutMs = options.connectTimeoutMs;
  session.replyTimeoutMs = options.replyTimeoutMs;
  session.waitTimeoutMs = options.waitTimeoutMs;
  session.exitTimeoutMs = options.exitTimeoutMs;

  // An empty Options path converts to an empty wide path and so falls through to the installed
  // helper.
  if (!wide(options.helperPath, session.helperPath))
    return usage(sink, "the helper path is not UTF-8");
  if (session.helperPath.empty()) {
    session.helperPath = kestrel_client::installedHelperPath();
    if (session.helperPath.empty())
      return usage(sink, "cannot tell where this program is; name the helper in Options");
  }
  // Runs after the fallback, so both a named helper and the installed one are made absolute.
  session.helperPath = kestrel_client::absolutePath(session.helperPath);

  for (size_t i = 0; i < actions.size(); ++i) {
    kestrel_client::RunAction action;
    // Once a conversion fails, `&&` skips the later conversions, but their empty slots are still
    // added; the action is refused below either way.
    bool ok = wide(actions[i].program, action.path);
    for (const std::string& argument : actions[i].arguments) {
      action.args.emplace_back();
      ok = ok && wide(argument, action.args.back());
    }
    if (!ok)
      return usage(sink, "action " + std::to_string(i + 1) + " is not UTF-8");
    // Checked after conversion, so an empty name is refused before absolutePath could turn it into
    // some path.
    if (action.path.empty())
      return usage(sink, "action " + std::to_string(i + 1) + " names no program");
    action.path = kestrel_client::absolutePath(action.path);
    action.wait = actions[i].wait;
    session.actions.push_back(std::move(action));
  }
  // The warnings cover every action and are collected before the helper is started.
  for (const std::string& warning : kestrel_client::argumentWarnings(session.actions))
    sink.warning(warning);

  kestrel_client::SessionReport report;
  const ExitStatus status = kestrel_client::runSession(session, launcher, sink, &report);
  // Runs whatever the status, so answers read before a failure still reach the report.
  sink.addResults(report);
  return static_cast<int>(status);
}

}  // namespace

namespace sdk_internal {

Report runActions(const Options& options,
                  const std::vector<Action>& actions,
                  const kestrel_client::HelperLauncher& launcher) {
  // The observer holds a reference to report, which is declared first and outlives it; status is
  // set only once run has finished.
  Report report;
  ReportObserver observer(report);
  report.status = run(options, actions, launcher, observer);
  return report;
}

}  // namespace sdk_internal

Report runActions(const Options& options, const std::vector<Action>& actions) {
  // The public entry starts the real helper process.
  return sdk_internal::runActions(options, actions, kestrel_client::startHelperProcess);
}

const char* describeStatus(int status) {
  const kestrel_client::ExitStatusEntry* entry = kestrel_client::findExitStatus(status);
  // Values with no entry, such as 14 or -1, get "unknown status".
  return entry != nullptr ? entry->description : "unknown status";
}

const char* version() {
  return KESTREL_VERSION;
}

}  // namespace kestrel
