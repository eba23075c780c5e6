// Portable: the platform main only adapts its arguments.
#include "tools/client/client_cli.h"
#include "util/process_info.h"

#include <climits>
#include <cstdio>

#include "tools/client/client_system.h"
#include "util/path.h"
#include "util/text.h"

namespace kestrel_client {
namespace {

// The words that split the arguments: options come before the first "run", and a lone ";"
// separates actions.
const wchar_t kRunWord[] = L"run";
const wchar_t kWaitWord[] = L"--wait";
const wchar_t kSeparator[] = L";";

std::string utf8(const std::wstring& text) {
  std::string out;
  util::toUtf8(text, out);
  return out;
}

bool startsWith(const std::wstring& text, const std::wstring& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// A decimal number of milliseconds, 1 to INT_MAX.
bool parseMilliseconds(const std::wstring& text, int& value) {
  // A number with more than ten digits cannot be at most INT_MAX, and this limit keeps the sum
  // below from overflowing long long.
  if (text.empty() || text.size() > 10)
    return false;
  long long number = 0;
  for (wchar_t c : text) {
    if (c < L'0' || c > L'9')
      return false;
    number = number * 10 + (c - L'0');
  }
  // Zero is refused as well as anything above INT_MAX: "2147483648" has ten digits but fails here.
  if (number < 1 || number > INT_MAX)
    return false;
  // value is written only on success, so a bad option leaves the field at its default.
  value = static_cast<int>(number);
  return true;
}

// Pairs a prefix with a pointer to the SessionOptions member that takes its text, so one loop
// serves every such option.
struct TextOption {
  const wchar_t* prefix;
  std::wstring SessionOptions::*field;
};

const TextOption kTextOptions[] = {
    {L"--helper=", &SessionOptions::helperPath},
    {L"--pipename=", &SessionOptions::pipeName},
};

// The same pairing for options whose value is a number of milliseconds.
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

// One option; false with a reason when it is not one we know or its value
// is bad.
bool parseOption(const std::wstring& arg, CliCommand& command, std::string& error) {
  SessionOptions& options = command.options;
  // Help ends the reading at once, because parseCommandLine returns as soon as help is set and
  // never looks at later arguments.
  if (arg == L"--help" || arg == L"-h") {
    command.help = true;
    return true;
  }
  if (arg == L"--elevate") {
    options.elevate = true;
    return true;
  }
  if (arg == L"--verbose" || arg == L"-v") {
    options.verbose = true;
    return true;
  }
  for (const TextOption& option : kTextOptions) {
    if (!startsWith(arg, option.prefix))
      continue;
    // The value is everything after the prefix, kept as written; "--helper=" alone gives an empty
    // value and an error.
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
    // A prefix match with a bad number is an error for that option, not an unknown option:
    // "--reply-timeout=12a" names --reply-timeout=.
    if (!parseMilliseconds(arg.substr(std::wstring(option.prefix).size()), options.*option.field)) {
      error = utf8(option.prefix) + " needs a number of milliseconds from 1 to " +
              std::to_string(INT_MAX) + ", got '" + utf8(arg) + "'";
      return false;
    }
    return true;
  }
  // Anything else starting with '-' is an unknown option; any other word before "run" is a stray
  // word.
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
  // Resets the action so that no path, argument or wait flag from an earlier call remains.
  action = RunAction();
  // --wait is taken from the front first; words is a copy, so removing it leaves the caller's
  // arguments untouched.
  if (!words.empty() && words.front() == kWaitWord) {
    action.wait = true;
    words.erase(words.begin());
  }
  // At the back only when something else remains: in "run --wait --wait" the front one is removed,
  // and the last stays as the path, which is then refused for starting with '-'.
  if (words.size() > 1 && words.back() == kWaitWord) {
    action.wait = true;
    words.pop_back();
  }
  // Covers "run" alone, "run ;", "run --wait" and an empty path word.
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
  // Every later word is an argument verbatim, options and "run" included.
  action.args.assign(words.begin() + 1, words.end());
  return true;
}

}  // namespace

bool parseCommandLine(const std::vector<std::wstring>& args,
                      CliCommand& command,
                      std::string& error) {
  // Starts from defaults so that a reused command keeps nothing from an earlier parse.
  command = CliCommand();
  size_t i = 0;
  // Options are read until the first "run"; after it no word is taken as an option of the client.
  for (; i < args.size() && args[i] != kRunWord; ++i) {
    if (!parseOption(args[i], command, error))
      return false;
    if (command.help)
      return true;
  }
  while (i < args.size()) {
    // Actions are numbered from 1 in messages, by how many have been read so far.
    const size_t number = command.options.actions.size() + 1;
    if (args[i] != kRunWord) {
      error = "action " + std::to_string(number) + ": expected 'run', got '" + utf8(args[i]) + "'";
      return false;
    }
    size_t end = i + 1;
    // An action runs up to the next lone ";" or the end of the arguments.
    while (end < args.size() && args[end] != kSeparator)
      ++end;
    RunAction action;
    // Passes the words between "run" and the separator; the casts give the signed offset that the
    // iterator arithmetic takes.
    if (!parseAction(std::vector<std::wstring>(args.begin() + static_cast<long>(i) + 1,
                                               args.begin() + static_cast<long>(end)),
                     number, action, error)) {
      return false;
    }
    command.options.actions.push_back(action);
    i = end;
    // Skips the separator. A ";" as the last argument leaves nothing to run and is refused, while
    // "; ;" fails on the next turn because ";" is not "run".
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

std::vector<std::string> argumentWarnings(const std::vector<RunAction>& actions) {
  std::vector<std::string> warnings;
  for (size_t i = 0; i < actions.size(); ++i) {
    const std::string label = "action " + std::to_string(i + 1);
    // Only the path is checked for double quotes, since the helper quotes the path but not the
    // arguments.
    if (actions[i].path.find(L'"') != std::wstring::npos) {
      warnings.push_back(label + ": the program path holds a double quote, which ends the " +
                         "helper's quoting of it");
    }
    for (const std::wstring& arg : actions[i].args) {
      // An empty argument adds nothing to an unquoted command line, and a blank, tab or quote
      // splits or changes the argument.
      if (arg.empty()) {
        warnings.push_back(label + ": an empty argument does not reach the program");
      } else if (arg.find_first_of(L" \t\"") != std::wstring::npos) {
        warnings.push_back(label + ": the argument '" + utf8(arg) +
                           "' holds a blank or a double quote; the helper passes arguments "
                           "unquoted, so the program will not see it as one argument");
      }
    }
  }
  return warnings;
}

// The exit-status table and the defaults are filled in from the code, so the text follows the
// values in use.
std::string helpText() {
  const std::string helper = utf8(kDefaultHelperFileName);
  std::string text =
      "Usage: kestrel-client [OPTION...] [ACTION [';' ACTION]...]\n"
      "  ACTION:  run [--wait] PROGRAM [ARG...] [--wait]\n"
      "\n"
      "Creates two pipes under a fresh name, starts the Kestrel Helper with\n"
      "--pipename=NAME, waits for it to connect, authenticates (SYNC, AUTH,\n"
      "AUTH_RESP), has it start each PROGRAM, prints every answer, ends the\n"
      "session with \"Terminate channel\" and waits for the helper to exit.\n"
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
      "                         folder of this program)\n"
      "  --elevate              start the helper with administrator rights: on\n"
      "                         Windows through ShellExecuteEx \"runas\" (the UAC\n"
      "                         prompt), on Linux through pkexec\n"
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
      "  -v, --verbose          also print each document sent ('  > ...') and\n"
      "                         received ('  < ...')\n"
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
      "  action N: result=Success|Fail [retCode=EXIT_CODE] [errCode=SYSTEM_ERROR]\n"
      "  Terminate channel sent\n"
      "  helper exited with code 0\n"
      "  helper stopped            (a helper that never connected is killed)\n"
      "eStatus says whether the helper runs as administrator (false is no error\n"
      "for the client), signStatus whether it trusts this client. Errors go to\n"
      "stderr as 'kestrel-client: error: ...'. The helper logs to\n"
      "NorvaleDownload/Marl_Native.log in its temporary folder (%TEMP% on\n"
      "Windows, $TMPDIR or /tmp on Linux).\n"
      "\n"
      "Exit status:\n";
  // Each status gets a line with its number right-aligned in two columns, "   5  " for 5; code
  // holds those six characters and the NUL for numbers up to 99.
  for (ExitStatus status : kAllExitStatuses) {
    char code[8];
    std::snprintf(code, sizeof(code), "  %2d  ", static_cast<int>(status));
    text += code;
    text += describeExitStatus(status);
    text += "\n";
  }
  text +=
      "\n"
      "Example:\n"
      "  kestrel-client run /opt/app/setup-step --quiet --wait ';' run /opt/app/notify\n";
  return text;
}

// Parses, answers help, finds the default helper path, makes paths absolute, prints warnings and
// then runs the session, returning its exit status as an int.
int runClientCli(const std::vector<std::wstring>& args,
                 std::ostream& out,
                 std::ostream& err,
                 const HelperLauncher& launcher) {
  CliCommand command;
  std::string error;
  // Bad usage returns kUsage before any pipe or helper exists.
  if (!parseCommandLine(args, command, error)) {
    err << "kestrel-client: " << error << "\nTry 'kestrel-client --help'.\n" << std::flush;
    return static_cast<int>(ExitStatus::kUsage);
  }
  if (command.help) {
    out << helpText() << std::flush;
    return static_cast<int>(ExitStatus::kOk);
  }
  SessionOptions& options = command.options;
  // Without --helper, the default file name is looked up in the folder of this program; if any
  // step fails, it is reported as bad usage.
  if (options.helperPath.empty()) {
    std::wstring path = util::ownProgramPath();
    if (path.empty() || !util::removeFileSpec(path) ||
        !util::appendPath(path, kDefaultHelperFileName)) {
      err << "kestrel-client: cannot tell where this program is; name the helper with "
             "--helper=PATH\n"
          << std::flush;
      return static_cast<int>(ExitStatus::kUsage);
    }
    options.helperPath = path;
  }
  // Paths are made absolute here, after parsing, so parseCommandLine keeps them as written and the
  // helper receives absolute ones.
  options.helperPath = absolutePath(options.helperPath);
  for (RunAction& action : options.actions)
    action.path = absolutePath(action.path);
  // Warnings do not stop the run; stderr is flushed before the session starts so that they come
  // before its output.
  for (const std::string& warning : argumentWarnings(options.actions))
    err << "kestrel-client: warning: " << warning << '\n';
  err << std::flush;

  const ExitStatus status = runSession(options, launcher, out, err);
  // Only a failing session gets its number and description on stderr; kOk adds nothing.
  if (status != ExitStatus::kOk) {
    err << "kestrel-client: exit status " << static_cast<int>(status) << ": "
        << describeExitStatus(status) << '\n'
        << std::flush;
  }
  return static_cast<int>(status);
}

}  // namespace kestrel_client
