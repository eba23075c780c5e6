// kestrel-client's command line: actions, options, usage errors, the help
// text and its exit statuses, and where it looks for the helper.
#include "client/cli/client_test_support.h"

namespace kestrel_client {
namespace {

// ---------------------------------------------------------------------------
// The command line.

struct ParseCase {
  // Used as the SCOPED_TRACE text of the case.
  const char* name;
  Args args;
  bool help;
  // Compared only when `help` is false, since a help request does not promise any actions.
  std::vector<RunAction> actions;
};

// Without --helper the client looks beside itself, then (Linux) where a
// package puts the helper: PREFIX/libexec/kestrel beside PREFIX/bin.
TEST(ClientCommandLine, FindsTheHelperBesideItOrWhereAPackagePutsIt) {
  // Each case puts the helper beside the client, where a package puts it, both or neither, and
  // gives the index in kDefaultHelperPlaces that defaultHelperPath must return.
  const struct {
    const char* name;
    bool beside;
    bool installed;
    size_t expectedPlace;
  } cases[] = {
      {"beside the client", true, false, 0},
      {"beside wins over installed", true, true, 0},
      {"where a package puts it", false, true, kDefaultHelperPlaceCount - 1},
      {"nowhere: the first place, for the error", false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh prefix per case, so a helper written by an earlier case cannot be found by a later
    // one.
    testing_support::ScopedTempDir prefix;
    const std::wstring bin = prefix.file(L"bin");
    ASSERT_EQ(util::createDirectoryTree(bin), 0);
    // The places as this target names them, made absolute under prefix.
    std::vector<std::wstring> places;
    for (size_t i = 0; i < kDefaultHelperPlaceCount; ++i) {
      std::wstring place = kDefaultHelperPlaces[i];
      std::wstring path = bin;
      // Each leading "../" moves the base from bin to the prefix itself; e.g. a place "../a/b"
      // becomes PREFIX/a/b, while one without it becomes PREFIX/bin/NAME.
      while (place.compare(0, 3, L"../") == 0) {
        path = prefix.path();
        place.erase(0, 3);
      }
      // The places are written with '/', so they are converted to the target's separator before
      // being compared with defaultHelperPath's result.
      for (wchar_t& ch : place) {
        if (ch == L'/')
          ch = util::kPathSeparator;
      }
      places.push_back(path + util::kPathSeparator + place);
    }
    if (c.beside)
      testing_support::writeFileBytes(places.front(), "helper");
    if (c.installed) {
      // With only one place, the cases that install the helper elsewhere are skipped whole, the
      // beside-wins case included.
      if (places.size() < 2)
        continue;  // this target installs the helper beside the client
      std::wstring folder = places.back();
      // Strips the file name so that its folder can be created before the helper file is written.
      ASSERT_TRUE(util::removeFileSpec(folder));
      ASSERT_EQ(util::createDirectoryTree(folder), 0);
      testing_support::writeFileBytes(places.back(), "helper");
    }
    EXPECT_EQ(defaultHelperPath(bin), places[c.expectedPlace]);
  }
}

TEST(ClientCommandLine, ReadsActionsAndTheirWaitFlag) {
  // --wait counts only right after "run" or as an action's last word; anywhere else it, and any
  // client option, is passed to the program. ";" splits actions, and -h wins even when a bad
  // option follows it.
  const ParseCase cases[] = {
      {"no arguments", {}, false, {}},
      {"help", {L"--help"}, true, {}},
      {"short help after an option", {L"--elevate", L"-h", L"--bogus"}, true, {}},
      {"program alone", {L"run", L"/p"}, false, {{L"/p", {}, false}}},
      {"wait right after run", {L"run", L"--wait", L"/p", L"a"}, false, {{L"/p", {L"a"}, true}}},
      {"wait as the last word", {L"run", L"/p", L"a", L"--wait"}, false, {{L"/p", {L"a"}, true}}},
      {"wait in the middle is an argument",
       {L"run", L"/p", L"--wait", L"b"},
       false,
       {{L"/p", {L"--wait", L"b"}, false}}},
      {"options after run go to the program",
       {L"run", L"/p", L"--help", L"-v", L"--helper=x"},
       false,
       {{L"/p", {L"--help", L"-v", L"--helper=x"}, false}}},
      {"the word run inside an action is an argument",
       {L"run", L"/p", L"run", L"x"},
       false,
       {{L"/p", {L"run", L"x"}, false}}},
      {"arguments are kept verbatim",
       {L"run", L"/p", L"a b", L"<&>", L"", L"\u00e9\u20ac"},
       false,
       {{L"/p", {L"a b", L"<&>", L"", L"\u00e9\u20ac"}, false}}},
      {"actions separated by ;",
       {L"-v", L"run", L"/p", L"x", L";", L"run", L"--wait", L"/q", L";", L"run", L"r", L"--wait"},
       false,
       {{L"/p", {L"x"}, false}, {L"/q", {}, true}, {L"r", {}, true}}},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    CliCommand command;
    std::string error;
    ASSERT_TRUE(parseCommandLine(c.args, command, error)) << error;
    EXPECT_EQ(c.help, command.help);
    // Help cases skip the action check, since a help request may end reading before any action.
    if (!c.help) {
      EXPECT_EQ(c.actions, command.options.actions);
    }
  }
}

TEST(ClientCommandLine, ReadsOptions) {
  CliCommand command;
  std::string error;
  // 2147483647 is the largest accepted timeout; the bad-usage cases show 2147483648 refused.
  ASSERT_TRUE(parseCommandLine(
      {L"--helper=/opt/h", L"--elevate", L"--pipename=P1", L"--connect-timeout=1",
       L"--reply-timeout=22", L"--wait-timeout=333", L"--exit-timeout=2147483647", L"-v"},
      command, error))
      << error;
  const SessionOptions& o = command.options;
  EXPECT_EQ(L"/opt/h", o.helperPath);
  EXPECT_TRUE(o.elevate);
  EXPECT_EQ(L"P1", o.pipeName);
  EXPECT_EQ(1, o.connectTimeoutMs);
  EXPECT_EQ(22, o.replyTimeoutMs);
  EXPECT_EQ(333, o.waitTimeoutMs);
  EXPECT_EQ(2147483647, o.exitTimeoutMs);
  EXPECT_TRUE(command.console.verbose);
  EXPECT_TRUE(o.actions.empty());

  // The same command object is parsed again with no arguments, so this also checks that parsing
  // resets earlier values to the defaults rather than keeping them.
  ASSERT_TRUE(parseCommandLine({}, command, error));
  EXPECT_EQ(L"", command.options.helperPath);
  EXPECT_FALSE(command.options.elevate);
  EXPECT_FALSE(command.console.verbose);
  EXPECT_EQ(kDefaultConnectTimeoutMs, command.options.connectTimeoutMs);
  EXPECT_EQ(kDefaultReplyTimeoutMs, command.options.replyTimeoutMs);
  EXPECT_EQ(kDefaultWaitTimeoutMs, command.options.waitTimeoutMs);
  EXPECT_EQ(kDefaultExitTimeoutMs, command.options.exitTimeoutMs);
}

TEST(ClientCommandLine, ReadsOutputExitVersionAndLogOptions) {
  // --version stops reading so a later bad option passes, "log" as the first word takes every
  // later word as its own, and after "run" these options belong to the program.
  const struct {
    const char* name;
    Args args;
    OutputMode output;
    bool verbose;
    bool exitWithProgram;
    bool version;
    bool log;
    Args logArgs;
    size_t actions;
  } cases[] = {
      {"none", {}, OutputMode::kText, false, false, false, false, {}, 0},
      {"json", {L"--json"}, OutputMode::kJson, false, false, false, false, {}, 0},
      {"json and verbose", {L"-v", L"--json"}, OutputMode::kJson, true, false, false, false, {}, 0},
      {"quiet", {L"--quiet"}, OutputMode::kQuiet, false, false, false, false, {}, 0},
      {"short quiet", {L"-q", L"-q"}, OutputMode::kQuiet, false, false, false, false, {}, 0},
      {"exit with the program",
       {L"--exit-with-program", L"run", L"/p", L"--wait"},
       OutputMode::kText,
       false,
       true,
       false,
       false,
       {},
       1},
      {"exit with the program and no action",
       {L"--quiet", L"--exit-with-program"},
       OutputMode::kQuiet,
       false,
       true,
       false,
       false,
       {},
       0},
      {"version ends the reading",
       {L"--version", L"--bogus"},
       OutputMode::kText,
       false,
       false,
       true,
       false,
       {},
       0},
      {"version after json",
       {L"--json", L"--version"},
       OutputMode::kJson,
       false,
       false,
       true,
       false,
       {},
       0},
      {"log alone", {L"log"}, OutputMode::kText, false, false, false, true, {}, 0},
      {"log takes every word after it",
       {L"log", L"--json", L"run", L"/p", L";"},
       OutputMode::kText,
       false,
       false,
       false,
       true,
       {L"--json", L"run", L"/p", L";"},
       0},
      {"the new options after run go to the program",
       {L"run", L"/p", L"--json", L"-q", L"--version", L"--exit-with-program", L"log"},
       OutputMode::kText,
       false,
       false,
       false,
       false,
       {},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CliCommand command;
    std::string error;
    ASSERT_TRUE(parseCommandLine(c.args, command, error)) << error;
    EXPECT_EQ(c.output, command.console.output);
    EXPECT_EQ(c.verbose, command.console.verbose);
    EXPECT_EQ(c.exitWithProgram, command.exitWithProgram);
    EXPECT_EQ(c.version, command.version);
    EXPECT_EQ(c.log, command.log);
    EXPECT_EQ(c.logArgs, command.logArgs);
    EXPECT_EQ(c.actions, command.options.actions.size());
    // None of these cases asks for help, so every other field is meaningful.
    EXPECT_FALSE(command.help);
  }
}

TEST(ClientCommandLine, RefusesBadUsageWithAReason) {
  // The reason is matched as a substring, so the error may carry more around it; numbers must be
  // whole, positive and within int, and each action needs "run" and a non-empty program path.
  const struct {
    Args args;
    const char* reason;
  } cases[] = {
      {{L"--bogus"}, "unknown option '--bogus'"},
      {{L"stray"}, "expected an option or 'run', got 'stray'"},
      {{L"--helper="}, "--helper= needs a value"},
      {{L"--pipename="}, "--pipename= needs a value"},
      {{L"--reply-timeout=0"}, "--reply-timeout= needs a number of milliseconds"},
      {{L"--reply-timeout=12a"}, "--reply-timeout= needs a number"},
      {{L"--connect-timeout="}, "--connect-timeout= needs a number"},
      {{L"--wait-timeout=2147483648"}, "--wait-timeout= needs a number"},
      {{L"--exit-timeout=-5"}, "--exit-timeout= needs a number"},
      {{L"run"}, "action 1: 'run' needs the path of a program"},
      {{L"run", L""}, "action 1: 'run' needs the path of a program"},
      {{L"run", L"--wait"}, "action 1: 'run' needs the path of a program"},
      {{L"run", L"-x", L"y"}, "action 1: expected the path of a program after 'run', got '-x'"},
      {{L"run", L"/p", L";"}, "nothing follows the last ';'"},
      {{L"run", L"/p", L";", L"/q"}, "action 2: expected 'run', got '/q'"},
      {{L"run", L"/p", L";", L";", L"run", L"/q"}, "action 2: expected 'run', got ';'"},
      {{L"run", L"/p", L";", L"run", L";", L"run", L"/q"},
       "action 2: 'run' needs the path of a program"},
      {{L"--json", L"--quiet"}, "--quiet and --json do not go together"},
      {{L"-q", L"--json"}, "--quiet and --json do not go together"},
      {{L"--quiet", L"-v"}, "--quiet and --verbose do not go together"},
      {{L"--verbose", L"-q"}, "--quiet and --verbose do not go together"},
      {{L"--json", L"log"}, "expected an option or 'run', got 'log'"},
      {{L"--version=2"}, "unknown option '--version=2'"},
      {{L"--exit-with-program=1"}, "unknown option '--exit-with-program=1'"},
      {{L"--JSON"}, "unknown option '--JSON'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    CliCommand command;
    std::string error;
    // On failure the command is unspecified, so only the reason is checked.
    EXPECT_FALSE(parseCommandLine(c.args, command, error));
    EXPECT_TRUE(contains(error, c.reason)) << error;
  }
}

TEST(ClientCommandLine, WarnsAboutArgumentsTheHelperWillSplit) {
  // Each blank or double quote in an argument, each empty argument and a double quote in the
  // program path gives one warning, in the order of the offending items; clean arguments give
  // none.
  const struct {
    RunAction action;
    std::vector<std::string> warnings;
  } cases[] = {
      {{L"/p", {L"plain", L"--x=1", L"\u00e9"}, false}, {}},
      {{L"/p", {L"a b"}, false}, {"action 1: the argument 'a b' holds a blank"}},
      {{L"/p", {L"tab\there"}, false}, {"holds a blank or a double quote"}},
      {{L"/p", {L"say\"hi"}, false}, {"holds a blank or a double quote"}},
      {{L"/p", {L""}, false}, {"an empty argument does not reach the program"}},
      {{L"/a\"b", {}, false}, {"the program path holds a double quote"}},
      {{L"/p", {L"x y", L""}, false}, {"'x y'", "empty argument"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(utf8(c.action.path) + " " + std::to_string(c.warnings.size()));
    const std::vector<std::string> warnings = argumentWarnings({c.action});
    // The counts must match exactly, so an extra warning for a clean argument fails too.
    ASSERT_EQ(c.warnings.size(), warnings.size());
    for (size_t i = 0; i < warnings.size(); ++i)
      EXPECT_TRUE(contains(warnings[i], c.warnings[i])) << warnings[i];
  }
}

TEST(ClientCommandLine, ExitStatusesAreFixedAndDocumentedInTheHelp) {
  // The numbers are an interface: scripts test for them.
  const struct {
    ExitStatus status;
    int code;
  } expected[] = {
      {ExitStatus::kOk, 0},
      {ExitStatus::kInternalError, 1},
      {ExitStatus::kUsage, 2},
      {ExitStatus::kPipesNotCreated, 3},
      {ExitStatus::kHelperNotStarted, 4},
      {ExitStatus::kHelperNotConnected, 5},
      {ExitStatus::kNoSync, 6},
      {ExitStatus::kNoAuthResponse, 7},
      {ExitStatus::kAuthRefused, 8},
      {ExitStatus::kClientNotTrusted, 9},
      {ExitStatus::kActionFailed, 10},
      {ExitStatus::kChannelBroken, 11},
      {ExitStatus::kNoActionAnswer, 12},
      {ExitStatus::kHelperDidNotExit, 13},
  };
  // The table must cover every status, so a status added without a fixed number here fails the
  // test.
  ASSERT_EQ(sizeof(expected) / sizeof(expected[0]), kExitStatusCount);
  const std::string help = helpText();
  for (size_t i = 0; i < sizeof(expected) / sizeof(expected[0]); ++i) {
    SCOPED_TRACE(expected[i].code);
    EXPECT_EQ(expected[i].status, kExitStatuses[i].status);
    EXPECT_EQ(expected[i].code, static_cast<int>(expected[i].status));
    char code[8];
    // Help lines pad the code to two columns and add two blanks before the description; e.g. 3
    // gives " 3  " and 13 gives "13  ".
    std::snprintf(code, sizeof(code), "%2d  ", expected[i].code);
    EXPECT_TRUE(contains(help, code + std::string(describeExitStatus(expected[i].status))));
    // Descriptions must differ pairwise, so no two statuses read alike in the help.
    for (size_t j = 0; j < i; ++j)
      EXPECT_STRNE(describeExitStatus(expected[j].status), describeExitStatus(expected[i].status));
  }
  // Each option must appear in the help exactly as spelled here.
  for (const char* option :
       {"--helper=PATH", "--elevate", "--pipename=NAME", "--connect-timeout=MS",
        "--reply-timeout=MS", "--wait-timeout=MS", "--exit-timeout=MS", "--verbose", "--help",
        "run [--wait] PROGRAM [ARG...] [--wait]", "--json", "-q, --quiet", "--exit-with-program",
        "--version", "kestrel-client log [ARG...]"}) {
    EXPECT_TRUE(contains(help, option)) << option;
  }
  EXPECT_TRUE(contains(help, utf8(kDefaultHelperFileName)));
  // The log command's own help closes the text.
  const std::string logHelp = logHelpText();
  ASSERT_FALSE(logHelp.empty());
  ASSERT_GE(help.size(), logHelp.size());
  // The help text must end with the log command's help, byte for byte.
  EXPECT_EQ(logHelp, help.substr(help.size() - logHelp.size()));
}

TEST(ClientCommandLine, JsonNamesAreDistinctAndDocumentedInTheHelp) {
  // JSON names of statuses and refusal causes must together be non-empty, made of ASCII letters
  // only and pairwise distinct, and every cause must appear in the help.
  const std::string help = helpText();
  std::vector<std::string> names;
  for (const ExitStatusEntry& entry : kExitStatuses)
    names.push_back(exitStatusName(entry.status));
  EXPECT_EQ("ok", names.front());
  for (const char* shown : {"ok", "internalError", "usage", "programExitCode"})
    EXPECT_TRUE(contains(help, shown)) << shown;
  const RefusalCause causes[] = {
      RefusalCause::kQuotedPath,      RefusalCause::kNotFound,
      RefusalCause::kNotARegularFile, RefusalCause::kNotOpened,
      RefusalCause::kNoSignature,     RefusalCause::kSignatureMismatch,
      RefusalCause::kUntrustedChain,  RefusalCause::kWrongPublisher,
      RefusalCause::kUnreadable,      RefusalCause::kTooLarge,
      RefusalCause::kFileSystem,      RefusalCause::kUnsafeInterpreter,
      RefusalCause::kUnsafePlace,     RefusalCause::kPassesHere,
  };
  // The count before the causes are appended, so the last check can confirm one name for each exit
  // status.
  const size_t statusNames = names.size();
  for (RefusalCause cause : causes) {
    names.push_back(refusalCauseName(cause));
    EXPECT_TRUE(contains(help, names.back())) << names.back();
  }
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_FALSE(names[i].empty());
    EXPECT_EQ(std::string::npos,
              names[i].find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"));
    for (size_t j = 0; j < i; ++j)
      EXPECT_NE(names[j], names[i]);
  }
  EXPECT_EQ(statusNames, kExitStatusCount);
}

TEST(ClientSystem, MakesPathsAbsoluteWithoutChangingAbsoluteOnes) {
  // absolutePath keeps an absolute path as is, prefixes a relative one while keeping its tail,
  // returns the same on a second pass and leaves an empty path empty.
  const std::wstring self = util::ownProgramPath();
  EXPECT_EQ(self, absolutePath(self));
  const std::wstring relative = absolutePath(L"some-program");
  EXPECT_GT(relative.size(), std::wstring(L"some-program").size());
  // 12 is the length of "some-program".
  EXPECT_EQ(L"some-program", relative.substr(relative.size() - 12));
  EXPECT_EQ(relative, absolutePath(relative));
  EXPECT_EQ(L"", absolutePath(L""));
  // The program's own path must read the same after the conversions as before them.
  EXPECT_EQ(self, util::ownProgramPath());
}

TEST(ClientSystem, MakesAFreshPipeNameEachTime) {
  // Names are "KestrelClient-", the process id, "-" and exactly 16 lowercase hex digits; two calls
  // in a row must differ.
  const std::wstring prefix = L"KestrelClient-" + std::to_wstring(util::currentProcessId()) + L"-";
  const std::wstring first = makePipeName();
  const std::wstring second = makePipeName();
  EXPECT_NE(first, second);
  for (const std::wstring& name : {first, second}) {
    // E.g. with process id 4321 the prefix has 19 characters, so each name has 35.
    ASSERT_EQ(prefix.size() + 16, name.size());
    EXPECT_EQ(prefix, name.substr(0, prefix.size()));
    EXPECT_EQ(std::wstring::npos, name.find_first_not_of(L"0123456789abcdef", prefix.size()));
  }
}

// Each example in the help text is a command line that parses, and none of
// the client's own options lands among a program's arguments.
TEST(ClientCommandLine, HelpExamplesMeanWhatTheySay) {
  const std::string help = helpText();
  // Only help lines starting with two blanks and "kestrel-client " count as examples.
  const std::string prefix = "  kestrel-client ";
  const std::wstring ownOptions[] = {
      L"--quiet", L"-q", L"--json", L"--verbose", L"-v", L"--elevate", L"--exit-with-program"};
  size_t examples = 0;
  for (const std::string& line : linesOf(help)) {
    if (line.compare(0, prefix.size(), prefix) != 0)
      continue;
    SCOPED_TRACE(line);
    ++examples;
    Args args;
    // Words are split at blanks, so an example cannot hold a quoted blank; the "';'" that shells
    // need becomes the bare ";" separator.
    std::istringstream words(line.substr(prefix.size()));
    for (std::string word; words >> word;) {
      args.emplace_back();
      ASSERT_TRUE(util::fromUtf8(word == "';'" ? ";" : word, args.back()));
    }
    CliCommand command;
    std::string error;
    ASSERT_TRUE(parseCommandLine(args, command, error)) << error;
    // Every example must parse and hold at least one action.
    ASSERT_FALSE(command.options.actions.empty());
    for (const RunAction& action : command.options.actions) {
      for (const std::wstring& arg : action.args) {
        // A client option found among a program's arguments means the example puts it where the
        // parser hands it to the program, e.g. "-q" after the program path.
        for (const std::wstring& option : ownOptions)
          EXPECT_NE(option, arg) << "a client option reads as an argument of " << utf8(action.path);
      }
    }
  }
  // The check above has something to check.
  EXPECT_NE(0u, examples);
}

}  // namespace
}  // namespace kestrel_client
