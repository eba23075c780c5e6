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
static_assert(kestrel_client::kExitStatusCount == 14, "every status has a public value");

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

std::string utf8(const std::wstring& text) {
  std::string out;
  util::toUtf8(text, out);
  return out;
}

// Progress as kestrel-client prints it in text mode, on the caller's
// streams.
// Where a session's progress, warnings and errors go.
class Sink : public kestrel_client::SessionObserver {
 public:
  // About an argument that will not reach its program as written.
  virtual void warning(const std::string& message) = 0;
};

class StreamObserver : public Sink {
 public:
  StreamObserver(std::ostream& out, std::ostream& err, const Options& options)
      : out_(out), err_(err), quiet_(options.quiet), verbose_(options.verbose) {}

  void step(const std::string& text) override {
    if (!quiet_)
      out_ << text << '\n' << std::flush;
  }
  void document(kestrel_client::DocumentDirection direction, const std::wstring& text) override {
    if (verbose_) {
      step((direction == kestrel_client::DocumentDirection::kSent ? "  > " : "  < ") +
           utf8(kestrel_client::compactXml(text)));
    }
  }
  void connected(const std::wstring&, uint32_t) override { step("helper connected"); }
  void answered(size_t number,
                const kestrel_client::RunAction&,
                const kestrel_client::ActionOutput& output,
                const kestrel_client::RefusalDiagnosis*) override {
    step("action " + std::to_string(number) + ": " + kestrel_client::describeOutput(output));
  }
  void failed(ExitStatus, const std::string& message) override {
    err_ << "kestrel-client: error: " << message << '\n' << std::flush;
  }
  void note(const std::string& message) override {
    err_ << "kestrel-client: " << message << '\n' << std::flush;
  }
  void warning(const std::string& message) override {
    if (!quiet_)
      err_ << "kestrel-client: warning: " << message << '\n' << std::flush;
  }

 private:
  std::ostream& out_;
  std::ostream& err_;
  const bool quiet_;
  const bool verbose_;
};

// Everything into the report, nothing printed.
class ReportObserver : public Sink {
 public:
  explicit ReportObserver(Report& report) : report_(report) {}

  void failed(ExitStatus, const std::string& message) override {
    report_.errors.push_back(message);
  }
  void note(const std::string& message) override { report_.errors.push_back(message); }
  void warning(const std::string& message) override { report_.warnings.push_back(message); }

 private:
  Report& report_;
};

int usage(Sink& sink, const std::string& message) {
  sink.failed(ExitStatus::kUsage, message);
  return kUsage;
}

int run(const Options& options,
        const std::vector<Action>& actions,
        Sink& sink,
        std::vector<ActionResult>* results) {
  if (results != nullptr)
    results->clear();
  kestrel_client::SessionOptions session;
  session.elevate = options.elevate;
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

  if (!wide(options.helperPath, session.helperPath))
    return usage(sink, "the helper path is not UTF-8");
  if (session.helperPath.empty()) {
    std::wstring folder = util::ownProgramPath();
    if (!folder.empty() && util::removeFileSpec(folder))
      session.helperPath = kestrel_client::defaultHelperPath(folder);
    if (session.helperPath.empty())
      return usage(sink, "cannot tell where this program is; name the helper in Options");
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
      return usage(sink, "action " + std::to_string(i + 1) + " is not UTF-8");
    if (action.path.empty())
      return usage(sink, "action " + std::to_string(i + 1) + " names no program");
    action.path = kestrel_client::absolutePath(action.path);
    action.wait = actions[i].wait;
    session.actions.push_back(std::move(action));
  }
  for (const std::string& warning : kestrel_client::argumentWarnings(session.actions))
    sink.warning(warning);

  kestrel_client::SessionReport report;
  const ExitStatus status =
      kestrel_client::runSession(session, kestrel_client::startHelperProcess, sink, &report);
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

}  // namespace

int runActions(const Options& options,
               const std::vector<Action>& actions,
               std::ostream& out,
               std::ostream& err,
               std::vector<ActionResult>* results) {
  StreamObserver observer(out, err, options);
  return run(options, actions, observer, results);
}

Report runActions(const Options& options, const std::vector<Action>& actions) {
  Report report;
  ReportObserver observer(report);
  report.status = run(options, actions, observer, &report.results);
  return report;
}

const char* describeStatus(int status) {
  const kestrel_client::ExitStatusEntry* entry = kestrel_client::findExitStatus(status);
  return entry != nullptr ? entry->description : "unknown status";
}

const char* version() {
  return KESTREL_VERSION;
}

}  // namespace kestrel
