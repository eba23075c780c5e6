// Portable: the platform main only adapts its arguments.
#include "client/cli/client_cli.h"
#include "util/process_info.h"

#include <climits>
#include <cstdint>
#include <cstdio>

#include "client/cli/client_json.h"
#include "client/lib/client_system.h"
#include "client/logread/log_reader.h"
#include "util/path.h"
#include "util/text.h"

namespace kestrel_client {

namespace {

// The words that select the log command, start an action, ask for a wait and separate actions,
// compared whole against each argument.
const wchar_t kLogWord[] = L"log";
const wchar_t kRunWord[] = L"run";
const wchar_t kWaitWord[] = L"--wait";
const wchar_t kSeparator[] = L";";

std::string utf8(const std::wstring& text) {
  std::string out;
  util::toUtf8(text, out);
  return out;
}

// A prefix longer than the text never matches, because the comparison then covers the whole text.
bool startsWith(const std::wstring& text, const std::wstring& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// A decimal number of milliseconds, 1 to INT_MAX.
bool parseMilliseconds(const std::wstring& text, int& value) {
  // Ten digits cover INT_MAX (2147483647), and even "9999999999" fits in long long, so the loop
  // cannot overflow before the range check below.
  if (text.empty() || text.size() > 10)
    return false;
  long long number = 0;
  for (wchar_t c : text) {
    if (c < L'0' || c > L'9')
      return false;
    number = number * 10 + (c - L'0');
  }
  // Zero and values above INT_MAX are refused, e.g. "0" or "3000000000", and value is left
  // unchanged on any failure.
  if (number < 1 || number > INT_MAX)
    return false;
  value = static_cast<int>(number);
  return true;
}

// Pairs an option prefix with the SessionOptions string member it sets, so parseOption handles
// every such option with one loop.
struct TextOption {
  const wchar_t* prefix;
  std::wstring SessionOptions::*field;
};

const TextOption kTextOptions[] = {
    {L"--helper=", &SessionOptions::helperPath},
    {L"--pipename=", &SessionOptions::pipeName},
};

// The same for timeouts, whose values go through parseMilliseconds into an int member.
struct TimeoutOption {
  const wchar_t* prefix;
  int SessionOptions::*field;
};

const TimeoutOption kTimeoutOptions[] = {
    {L"--connect-timeout=", &SessionOptions::connectTimeoutMs},
    {L"--reply-timeout=", &SessionOptions::replyTimeoutMs},
    {L"--wait-timeout=", &SessionOptions::waitTimeoutMs},
    {L"--exit-timeout=", &SessionOptions::exitTimeoutMs},
};

// --quiet leaves nothing for --json or --verbose to print, so asking for
// both is taken for a mistake; the order of the options does not matter.
bool setOutput(ConsoleOptions& options, bool quiet, bool json, bool verbose, std::string& error) {
  // Each call sets one flag and checks it against the state left by earlier calls, so "--json
  // --quiet" and "--quiet --json" both fail, while --json with --verbose is allowed.
  const bool wasQuiet = options.output == OutputMode::kQuiet;
  const bool wasJson = options.output == OutputMode::kJson;
  if ((quiet && wasJson) || (json && wasQuiet)) {
    error =
        "--quiet and --json do not go together: --json prints its events on stdout, "
        "--quiet prints nothing there";
    return false;
  }
  if ((quiet && options.verbose) || (verbose && wasQuiet)) {
    error = "--quiet and --verbose do not go together";
    return false;
  }
  // Repeating --quiet or --json is allowed, since the conflict checks above do not trigger.
  if (quiet)
    options.output = OutputMode::kQuiet;
  if (json)
    options.output = OutputMode::kJson;
  if (verbose)
    options.verbose = true;
  return true;
}

// One option; false with a reason when it is not one we know or its value
// is bad.
bool parseOption(const std::wstring& arg, CliCommand& command, std::string& error) {
  SessionOptions& options = command.options;
  // Help and version only set a flag; parseCommandLine stops at them, so anything after them is
  // not checked.
  if (arg == L"--help" || arg == L"-h") {
    command.help = true;
    return true;
  }
  if (arg == L"--version") {
    command.version = true;
    return true;
  }
  if (arg == L"--elevate") {
    options.elevate = true;
    return true;
  }
  if (arg == L"--exit-with-program") {
    command.exitWithProgram = true;
    return true;
  }
  if (arg == L"--verbose" || arg == L"-v")
    return setOutput(command.console, false, false, true, error);
  if (arg == L"--quiet" || arg == L"-q")
    return setOutput(command.console, true, false, false, error);
  if (arg == L"--json")
    return setOutput(command.console, false, true, false, error);
  // The value is everything after the prefix, including any '=' it contains; the last occurrence
  // of an option wins, and an empty value like "--helper=" is an error.
  for (const TextOption& option : kTextOptions) {
    if (!startsWith(arg, option.prefix))
      continue;
    const std::wstring value = arg.substr(std::wstring(option.prefix).size());
    if (value.empty()) {
      error = utf8(option.prefix) + " needs a value";
      return false;
    }
    options.*option.field = value;
    return true;
  }
  for (const TimeoutOption& option : kTimeoutOptions) {
    if (!startsWith(arg, option.prefix))
      continue;
    // The error message quotes the whole argument, e.g. "--reply-timeout=0", and the timeout field
    // keeps its default.
    if (!parseMilliseconds(arg.substr(std::wstring(option.prefix).size()), options.*option.field)) {
      error = utf8(option.prefix) + " needs a number of milliseconds from 1 to " +
              std::to_string(INT_MAX) + ", got '" + utf8(arg) + "'";
      return false;
    }
    return true;
  }
  // Ends the list of known options: a word with a leading dash is an unknown option, anything else
  // should have been 'run'.
  if (startsWith(arg, L"-"))
    error = "unknown option '" + utf8(arg) + "'";
  else
    error = "expected an option or 'run', got '" + utf8(arg) + "'";
  return false;
}

// The words of one action after "run", up to its separator.
bool parseAction(std::vector<std::wstring> words,
                 size_t number,
                 RunAction& action,
                 std::string& error) {
  const std::string label = "action " + std::to_string(number);
  // Resets the action first, so a failed parse never leaves fields from an earlier action.
  action = RunAction();
  if (!words.empty() && words.front() == kWaitWord) {
    action.wait = true;
    words.erase(words.begin());
  }
  // A trailing --wait is stripped only if a word remains for the path, so ["--wait", "--wait"]
  // keeps one and fails below as a path starting with '-'. For example ["--wait", "prog", "x",
  // "--wait"] gives path prog, args [x], wait true.
  if (words.size() > 1 && words.back() == kWaitWord) {
    action.wait = true;
    words.pop_back();
  }
  // Catches "run" with nothing after it, "run --wait", and an empty first word.
  if (words.empty() || words.front().empty()) {
    error = label + ": 'run' needs the path of a program";
    return false;
  }
  if (words.front()[0] == L'-') {
    error =
        label + ": expected the path of a program after 'run', got '" + utf8(words.front()) + "'";
    return false;
  }
  action.path = words.front();
  action.args.assign(words.begin() + 1, words.end());
  return true;
}

}  // namespace

bool parseCommandLine(const std::vector<std::wstring>& args,
                      CliCommand& command,
                      std::string& error) {
  // Starts from a fresh command, so the result depends only on args.
  command = CliCommand();
  // 'log' counts only as the first word; every word after it goes to the log command unchecked.
  if (!args.empty() && args[0] == kLogWord) {
    command.log = true;
    command.logArgs.assign(args.begin() + 1, args.end());
    return true;
  }
  size_t i = 0;
  // Options run up to the first 'run'; an option placed after an action is taken as an argument of
  // that action's program.
  for (; i < args.size() && args[i] != kRunWord; ++i) {
    if (!parseOption(args[i], command, error))
      return false;
    if (command.help || command.version)
      return true;
  }
  while (i < args.size()) {
    // Actions are numbered from 1 in messages, as the count parsed so far plus one.
    const size_t number = command.options.actions.size() + 1;
    if (args[i] != kRunWord) {
      error = "action " + std::to_string(number) + ": expected 'run', got '" + utf8(args[i]) + "'";
      return false;
    }
    // The action's words run from after 'run' up to the next lone ';' or the end of the arguments.
    size_t end = i + 1;
    while (end < args.size() && args[end] != kSeparator)
      ++end;
    RunAction action;
    if (!parseAction(std::vector<std::wstring>(args.begin() + static_cast<long>(i) + 1,
                                               args.begin() + static_cast<long>(end)),
                     number, action, error)) {
      return false;
    }
    command.options.actions.push_back(action);
    i = end;
    // A ';' must be followed by another action: "run a ;" fails here, and "run a ; ; run b" fails
    // at the second ';' because it is not 'run'.
    if (i < args.size()) {
      ++i;  // the separator
      if (i == args.size()) {
        error = "nothing follows the last ';'";
        return false;
      }
    }
  }
  return true;
}

std::string helpText() {
  // The default helper name is converted once to UTF-8 so it can be joined into the help text.
  const std::string helper = utf8(kDefaultHelperFileName);
  std::string text =
      "Usage: kestrel-client [OPTION...] [ACTION [';' ACTION]...]\n"
      "       kestrel-client log [ARG...]\n"
      "  ACTION:  run [--wait] PROGRAM [ARG...] [--wait]\n"
      "\n"
      "Creates two pipes under a fresh name, starts the Kestrel Helper with\n"
      "--pipename=NAME, waits for it to connect, authenticates (SYNC, AUTH,\n"
      "AUTH_RESP), has it start each PROGRAM, prints every answer, ends the\n"
      "session with \"Terminate channel\" and waits for the helper to exit.\n"
      "'log' as the first word reads the helper's log instead (see the end).\n"
      "\n"
      "Actions:\n"
      "  run PROGRAM [ARG...]   have the helper start PROGRAM with the arguments;\n"
      "                         a relative PROGRAM is made absolute first. The\n"
      "                         answer comes as soon as the program has started.\n"
      "  --wait                 right after 'run' or as the last word of an action:\n"
      "                         the helper waits for the program to end and\n"
      "                         answers with its exit code (retCode).\n"
      "  ;                      a lone ';' separates actions (quote it for the\n"
      "                         shell: ';' or \\;). Actions run in order; the first\n"
      "                         one answered Fail ends the list.\n"
      "  Without an action the client authenticates and ends the session.\n"
      "\n"
      "  The helper builds the program's command line as \"PROGRAM\" ARG ARG ...\n"
      "  without quoting the arguments, so an argument holding a blank reaches\n"
      "  the program as several (the client warns about it). It starts only\n"
      "  programs whose code signature it trusts (Linux: a detached signature\n"
      "  PROGRAM.sig; Windows: an embedded Authenticode signature), and it serves\n"
      "  only a client whose own program file is signed the same way.\n"
      "\n"
      "Options (before the first action):\n"
      "  --helper=PATH          the helper to start (default: " +
      helper +
      " in the\n"
      "                         folder of this program, or where a package\n"
      "                         installs it beside that folder); on Linux a\n"
      "                         client running as root starts only a helper\n"
      "                         that root alone can change\n"
      "  --elevate              start the helper with administrator rights: on\n"
      "                         Windows through ShellExecuteEx \"runas\" (the UAC\n"
      "                         prompt), on Linux through pkexec (directly when\n"
      "                         the client already runs as root). The connect\n"
      "                         time counts from when the helper runs, not\n"
      "                         during the prompt\n"
      "  --pipename=NAME        use this pipe name instead of a fresh one\n"
      "  --connect-timeout=MS   time the helper has to connect (default " +
      std::to_string(kDefaultConnectTimeoutMs) +
      ")\n"
      "  --reply-timeout=MS     time for SYNC, AUTH_RESP, each send and the answer\n"
      "                         to an action without --wait (default " +
      std::to_string(kDefaultReplyTimeoutMs) +
      ")\n"
      "  --wait-timeout=MS      time for the answer to an action with --wait\n"
      "                         (default " +
      std::to_string(kDefaultWaitTimeoutMs) +
      ")\n"
      "  --exit-timeout=MS      time the helper has to exit once the session is\n"
      "                         over; it is then stopped (default " +
      std::to_string(kDefaultExitTimeoutMs) +
      ")\n"
      "  --exit-with-program    when every action is answered Success, exit with\n"
      "                         the exit code of the program of the last action\n"
      "                         with --wait (see Exit status)\n"
      "  --json                 print JSON events on stdout instead of the lines\n"
      "                         below (see JSON output)\n"
      "  -q, --quiet            print nothing on stdout; errors still go to stderr.\n"
      "                         Not with --json or --verbose (bad usage).\n"
      "                         With --json or --quiet the helper's stdout, and so\n"
      "                         that of the programs it starts, is the client's\n"
      "                         stderr: stdout holds only the JSON events, or\n"
      "                         nothing.\n"
      "  -v, --verbose          also print each document sent ('  > ...') and\n"
      "                         received ('  < ...')\n"
      "  --version              print \"kestrel-client VERSION\" and exit\n"
      "  -h, --help             print this text\n"
      "\n"
      "Output, one line per step on stdout:\n"
      "  pipes created: \\\\.\\pipe\\NAME_OUT (client writes), \\\\.\\pipe\\NAME_IN (client "
      "reads)\n"
      "  helper started: HELPER --pipename=NAME (pid N)\n"
      "  helper connected\n"
      "  SYNC received\n"
      "  AUTH sent: token TOKEN, pid N\n"
      "  AUTH_RESP: eStatus=true|false signStatus=true|false\n"
      "  action N: run \"PROGRAM\" ARG... [(wait)]\n"
      "  action N: result=Success|Fail [retCode=EXIT_CODE] [errCode=CODE (MESSAGE)]\n"
      "  Terminate channel sent\n"
      "  helper exited with code 0\n"
      "  helper stopped            (a helper that never connected is killed)\n"
      "eStatus says whether the helper runs as administrator (false is no error\n"
      "for the client), signStatus whether it trusts this client. Errors go to\n"
      "stderr as 'kestrel-client: error: ...', warnings as 'kestrel-client:\n"
      "warning: ...' (not with --quiet). The helper logs to\n"
      "NorvaleDownload/Marl_Native.log in its temporary folder: on Windows,\n"
      "where it runs elevated, %ProgramData%\\Kestrel; on Linux $TMPDIR or /tmp,\n"
      "or /var/log/kestrel for a root helper whose folder others may write\n"
      "(as under --elevate). 'kestrel-client log' prints it.\n"
      "\n"
      "A program the helper refused (Fail without errCode) is checked here the\n"
      "way the helper checks it, and stderr says what was found:\n"
      "  kestrel-client: action N: checked here: PROGRAM: CAUSE\n"
      "CAUSE is one of: not found; not a regular file; could not be opened; no\n"
      "signature; signature does not match the file; certificate chain not\n"
      "trusted; signed by another publisher; a double quote in the path; or the\n"
      "check passes here too, so the helper refused it for another reason (see\n"
      "its log). A Fail with errCode passed the helper's checks: the start failed;\n"
      "the code is shown with the system's message for it (errMessage in JSON).\n"
      "A client the helper does not trust (exit status 9) checks its own program\n"
      "file the same way, and the error ends with 'checked here: CLIENT: CAUSE'.\n"
      "\n"
      "JSON output (--json): one object per line, members in this order:\n"
      "  {\"event\":\"connected\",\"pipeName\":NAME,\"helperPid\":N}\n"
      "  {\"event\":\"document\",\"direction\":\"sent\"|\"received\",\"text\":TEXT}\n"
      "  {\"event\":\"action\",\"index\":N,\"path\":PROGRAM,\"wait\":true|false,\n"
      "   \"result\":\"Success\"|\"Fail\"[,\"retCode\":N][,\"errCode\":N[,\"errMessage\":TEXT]]\n"
      "   [,\"cause\":CAUSE,\"diagnosis\":TEXT]}\n"
      "  {\"event\":\"error\",\"message\":TEXT}       (also on stderr as text)\n"
      "  {\"event\":\"end\",\"status\":N,\"name\":NAME,\"description\":TEXT}\n"
      "Every document exchanged is an event, --verbose or not. CAUSE is\n"
      "quotedPath, notFound, notARegularFile, notOpened, noSignature,\n"
      "signatureMismatch, untrustedChain, wrongPublisher, unreadable,\n"
      "tooLarge, fileSystem, unsafeInterpreter, unsafePlace or passesHere.\n"
      "The end event comes last, on every run that gets past the command\n"
      "line; NAME is \"programExitCode\" for a status taken from a\n"
      "program, otherwise the status's name (ok, internalError, usage, ...).\n"
      "Strings are UTF-8 with \\\", \\\\ and \\u00XX escapes. A command line that\n"
      "cannot be read gets only the text on stderr.\n"
      "\n"
      "Exit status:\n";
  // Each status is printed right-aligned in two columns, e.g. "   9  ", before its description;
  // the buffer of 8 holds that with its terminating zero.
  for (const ExitStatusEntry& entry : kExitStatuses) {
    char code[8];
    std::snprintf(code, sizeof(code), "  %2d  ", static_cast<int>(entry.status));
    text += code;
    text += entry.description;
    text += "\n";
  }
  text +=
      "With --exit-with-program and every action answered Success, the status\n"
      "is the exit code (retCode) of the program of the last action with --wait\n"
      "instead; it stays 0 when no action has --wait, and is 11 when that\n"
      "answer has no readable retCode. Windows passes the code on whole (32\n"
      "bits); on Linux, where a status has 8 bits, a code outside 0..255 becomes\n"
      "255, so that no failure reads as success. Such a status looks like the\n"
      "client's own: --json tells them apart.\n"
      "\n"
      "Examples (words in capitals stand for your own; options come before the\n"
      "first 'run'; after PROGRAM every word up to a lone ';' goes to PROGRAM,\n"
      "except a --wait at the very end):\n"
      "  kestrel-client --quiet run --wait /opt/app/setup-step ';' run /opt/app/notify\n"
      "  kestrel-client --json --exit-with-program run --wait /opt/app/setup-step full\n"
      "  kestrel-client --elevate run PROGRAM ARG\n"
      "\n";
  // The log command's own help follows, since 'log' is a second form of the same program.
  text += logHelpText();
  return text;
}

// On eight-bit platforms any code outside 0..255 becomes 255, e.g. 300 or -1, so a failure never
// reads as 0. Otherwise the code goes through uint32_t, so -1 and 4294967295 give the same status.
int programExitStatus(long long retCode, bool eightBitStatus) {
  if (eightBitStatus)
    return retCode >= 0 && retCode <= 255 ? static_cast<int>(retCode) : 255;
  return static_cast<int>(static_cast<uint32_t>(retCode));
}

namespace {

// How the client ends: its exit status and, for the end event, what it is.
struct Ending {
  // The value returned as the exit status and reported in the end event.
  int status = 0;
  std::string name;
  std::string description;
  // When set, runClientCli skips the "exit status" line on stderr, since the number belongs to the
  // program.
  bool fromProgram = false;  // the program's exit code, not the client's status
};

// Builds the ending for a status of the client's own from its name and description, with
// fromProgram false.
Ending sessionEnding(ExitStatus status) {
  return {static_cast<int>(status), exitStatusName(status), describeExitStatus(status), false};
}

// Writes warnings and errors to stderr and, in JSON mode, the matching events to stdout, so both
// outputs tell the same story.
class Reporter {
 public:
  Reporter(std::ostream& out, std::ostream& err, OutputMode mode)
      : out_(out), err_(err), mode_(mode) {}

  // Warnings are dropped under --quiet; errors below are written in every mode.
  void warning(const std::string& message) {
    if (mode_ != OutputMode::kQuiet)
      err_ << "kestrel-client: warning: " << message << '\n';
  }
  // The JSON event carries the message without the prefix; an empty prefix is passed where the
  // message stands alone.
  void error(const std::string& message, const char* prefix = "error: ") {
    err_ << "kestrel-client: " << prefix << message << '\n' << std::flush;
    event(JsonObject().addString("event", "error").addString("message", message));
  }
  // Flushes stderr before the end event is written, so stderr output is written before the final
  // line.
  int end(const Ending& ending) {
    err_ << std::flush;
    event(JsonObject()
              .addString("event", "end")
              .addNumber("status", ending.status)
              .addString("name", ending.name)
              .addString("description", ending.description));
    return ending.status;
  }

 private:
  // Flushes after each event so a script reading the pipe sees every line as soon as it is
  // printed.
  void event(const JsonObject& event) {
    if (mode_ == OutputMode::kJson)
      out_ << event.text() << '\n' << std::flush;
  }

  std::ostream& out_;
  std::ostream& err_;
  const OutputMode mode_;
};

// The session went well: the status is 0, or with --exit-with-program the
// exit code of the last program waited for.
Ending successEnding(const CliCommand& command, const SessionReport& report, Reporter& reporter) {
  const std::vector<RunAction>& actions = command.options.actions;
  // last starts at actions.size(), which means no action has --wait; the loop leaves it at the
  // index of the last action that has one.
  size_t last = actions.size();
  for (size_t i = 0; i < actions.size(); ++i) {
    if (actions[i].wait)
      last = i;
  }
  // Without --exit-with-program, or without any waited action, success ends with status 0.
  if (!command.exitWithProgram || last == actions.size())
    return sessionEnding(ExitStatus::kOk);
  const std::string label = "action " + std::to_string(last + 1);
  long long code = 0;
  // The answer must exist for that action, carry a retCode, parse as decimal and lie between
  // INT32_MIN and UINT32_MAX; otherwise the run ends with the broken-channel status.
  if (last >= report.answers.size() || !report.answers[last].hasRetCode ||
      !readDecimalCode(report.answers[last].retCode, code) || code < INT32_MIN ||
      code > UINT32_MAX) {
    reporter.error("the answer to " + label +
                   " has no readable retCode to exit with (--exit-with-program)");
    return sessionEnding(ExitStatus::kChannelBroken);
  }
  Ending ending;
  // Maps the code the way the help text describes, e.g. 300 becomes 255 where only eight bits are
  // kept.
  ending.status = programExitStatus(code, kEightBitExitStatus);
  ending.name = "programExitCode";
  ending.fromProgram = true;
  ending.description = "the exit code of the program of " + label;
  // When the mapping changed the number, the description keeps the real retCode, e.g. "(retCode
  // 300)".
  if (ending.status != code)
    ending.description += " (retCode " + std::to_string(code) + ")";
  return ending;
}

}  // namespace

// Parses the command, handles help, version and log on their own, then runs one helper session and
// turns its outcome into the exit status.
int runClientCli(const std::vector<std::wstring>& args,
                 std::ostream& out,
                 std::ostream& err,
                 const HelperLauncher& launcher) {
  CliCommand command;
  std::string error;
  // A bad command line gets only text on stderr and no JSON event, since the output mode may not
  // be known yet.
  if (!parseCommandLine(args, command, error)) {
    err << "kestrel-client: " << error << "\nTry 'kestrel-client --help'.\n" << std::flush;
    return static_cast<int>(ExitStatus::kUsage);
  }
  if (command.help) {
    out << helpText() << std::flush;
    return static_cast<int>(ExitStatus::kOk);
  }
  if (command.version) {
    out << "kestrel-client " << clientVersion() << '\n' << std::flush;
    return static_cast<int>(ExitStatus::kOk);
  }
  // The log command writes its own output and returns its own status, with no Reporter and no end
  // event.
  if (command.log)
    return runLogCommand(command.logArgs, out, err);
  SessionOptions& options = command.options;
  Reporter reporter(out, err, command.console.output);
  // Without --helper the installed location is used; if that is unknown the run ends with the
  // usage status.
  if (options.helperPath.empty()) {
    options.helperPath = installedHelperPath();
    if (options.helperPath.empty()) {
      reporter.error("cannot tell where this program is; name the helper with --helper=PATH", "");
      return reporter.end(sessionEnding(ExitStatus::kUsage));
    }
  }
  // The helper path and every program path are made absolute before the session, so relative paths
  // are resolved here and not by the helper.
  options.helperPath = absolutePath(options.helperPath);
  for (RunAction& action : options.actions)
    action.path = absolutePath(action.path);
  // Only the client's own output on stdout when a script reads it.
  options.helperOutputToStderr = command.console.output != OutputMode::kText;
  // Warnings are written before the session starts, and stderr is flushed so they come before any
  // session output.
  for (const std::string& warning : argumentWarnings(options.actions))
    reporter.warning(warning);
  err << std::flush;

  SessionReport report;
  ConsoleObserver console(out, err, command.console);
  // The report collects the helper's answers, which successEnding needs to read the last waited
  // action's retCode.
  const ExitStatus status = runSession(options, launcher, console, &report);
  // Only a fully successful session can take its status from a program; any other status ends as
  // the client's own.
  const Ending ending =
      status == ExitStatus::kOk ? successEnding(command, report, reporter) : sessionEnding(status);
  // A nonzero status of the client's own is also described on stderr; a program's exit code is
  // left to the JSON end event.
  if (!ending.fromProgram && ending.status != 0) {
    err << "kestrel-client: exit status " << ending.status << ": " << ending.description << '\n'
        << std::flush;
  }
  return reporter.end(ending);
}

}  // namespace kestrel_client
