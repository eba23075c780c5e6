// How each way a session can end maps to an exit status, and what the
// console shows of it. The session runs against a scripted helper.
#include "client/cli/client_test_support.h"

namespace kestrel_client {
namespace {

struct SessionCase {
  const char* name;
  Behaviour behaviour;
  std::vector<std::wstring> answers;
  std::vector<RunAction> actions;
  ExitStatus status;
  std::vector<std::string> out;  // each must be in stdout
  std::string err;               // must be in stderr; empty: stderr stays empty
  size_t actionsSent;
  bool terminateSent;
};

using ClientSession = testing_support::ComTest;

// Each row runs a whole session against a fresh record, so nothing carries over between rows.
// Stdout must contain every listed fragment, and stderr must either contain the expected text or
// stay empty.
TEST_F(ClientSession, EachWayASessionEndsHasItsExitStatus) {
  // The third member is true when the client waits for the program to end; the expected output
  // marks this action "(wait)", while `start` below is not waited for.
  const RunAction waitFor3{L"/opt/probe", {L"--exit=3"}, true};
  const RunAction start{L"/opt/probe", {}, false};
  // In the third row, three actions are given but only two are sent: the Fail answer to action 2
  // stops the list, yet Terminate still goes out. The rows where the helper misbehaves before the
  // actions expect `actionsSent` 0 and no Terminate.
  const SessionCase cases[] = {
      {"a waited action is answered with its exit code",
       Behaviour::kServe,
       {kSuccessRet3},
       {waitFor3},
       ExitStatus::kOk,
       {"helper connected", "  < <msg><msgId>SYNC</msgId></msg>", "SYNC received",
        "AUTH_RESP: eStatus=false signStatus=true", "action 1: run \"/opt/probe\" --exit=3 (wait)",
        "action 1: result=Success retCode=3", "  > Terminate channel", "Terminate channel sent",
        "helper exited with code 0"},
       "",
       1,
       true},
      {"no actions: authenticate and end",
       Behaviour::kServe,
       {},
       {},
       ExitStatus::kOk,
       {"AUTH_RESP: eStatus=false signStatus=true", "Terminate channel sent"},
       "",
       0,
       true},
      {"the first Fail ends the list, the session still ends politely",
       Behaviour::kServe,
       {kSuccess, kFailErr2, kSuccess},
       {start, waitFor3, start},
       ExitStatus::kActionFailed,
       {"action 1: result=Success", "action 2: result=Fail errCode=2", "Terminate channel sent"},
       "action 2 was answered Fail: the program could not be started (system error 2: " +
           errorMessageOf(L"2") + ")",
       2,
       true},
      {"a Fail without errCode is a refusal",
       Behaviour::kServe,
       {kFail},
       {start},
       ExitStatus::kActionFailed,
       {"action 1: result=Fail"},
       "action 1 was answered Fail: the helper refused it",
       1,
       true},
      {"helper ends before connecting",
       Behaviour::kEndAtOnce,
       {},
       {start},
       ExitStatus::kHelperNotConnected,
       {"helper started: /opt/kestrel/helper --pipename="},
       "the helper ended with exit code 0 before it connected to the pipes",
       0,
       false},
      {"helper never connects",
       Behaviour::kNeverConnect,
       {},
       {start},
       ExitStatus::kHelperNotConnected,
       {"helper stopped"},
       "the helper did not connect within 2000 ms",
       0,
       false},
      {"no SYNC",
       Behaviour::kNoSync,
       {},
       {start},
       ExitStatus::kNoSync,
       {"helper connected"},
       "no SYNC from the helper within 1000 ms",
       0,
       false},
      {"something else instead of SYNC",
       Behaviour::kWrongGreeting,
       {},
       {start},
       ExitStatus::kNoSync,
       {},
       "expected SYNC, the helper sent: <msg><msgId>AUTH_RESP</msgId>",
       0,
       false},
      {"no AUTH_RESP",
       Behaviour::kNoAuthResponse,
       {},
       {start},
       ExitStatus::kNoAuthResponse,
       {"SYNC received", "AUTH sent: token "},
       "no AUTH_RESP from the helper within 1000 ms",
       0,
       false},
      {"channel closed instead of AUTH_RESP",
       Behaviour::kCloseAfterAuth,
       {},
       {start},
       ExitStatus::kAuthRefused,
       {"AUTH sent: token "},
       "the helper closed the channel instead of answering AUTH",
       0,
       false},
      {"client not trusted",
       Behaviour::kUntrusted,
       {},
       {start},
       ExitStatus::kClientNotTrusted,
       {"AUTH_RESP: eStatus=true signStatus=false", "helper exited with code 0"},
       "and has closed the channel; checked here: " + utf8(util::ownProgramPath()) +
           ": no signature (",
       0,
       false},
      {"no answer to an action",
       Behaviour::kSilentOnActions,
       {},
       {start},
       ExitStatus::kNoActionAnswer,
       {"action 1: run"},
       "no answer to action 1 within 1000 ms",
       1,
       false},
      {"no answer to a waited action",
       Behaviour::kSilentOnActions,
       {},
       {waitFor3},
       ExitStatus::kNoActionAnswer,
       {},
       "no answer to action 1 within 1000 ms (the helper waits for the program to end)",
       1,
       false},
      {"channel closed while an action waits for its answer",
       Behaviour::kCloseOnAction,
       {},
       {start, start},
       ExitStatus::kChannelBroken,
       {},
       "no answer to action 1: channel closed by the helper",
       1,
       false},
      {"an answer that is no output document",
       Behaviour::kServe,
       {L"hello"},
       {start},
       ExitStatus::kChannelBroken,
       {"  < hello"},
       "the answer to action 1 is not an output document: hello",
       1,
       false},
      {"helper stays after the session",
       Behaviour::kIgnoreTerminate,
       {},
       {},
       ExitStatus::kHelperDidNotExit,
       {"Terminate channel sent"},
       "the helper did not end within 1000 ms after the session; it was stopped",
       0,
       true},
  };
  // A row's expectations are checked against both the console text and what the scripted helper
  // recorded, so a status can only pass with the right traffic behind it.
  for (const SessionCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The launcher fills this record with what the scripted helper saw: the launch request, the
    // AUTH document, each action document and whether Terminate arrived.
    auto record = std::make_shared<HelperRecord>();
    std::ostringstream out;
    std::ostringstream err;
    // The expected error texts rely on the timeouts these options give: 2000 ms for the helper to
    // connect and 1000 ms for SYNC, AUTH_RESP and each action answer.
    const SessionOptions options = shortOptions(c.actions);
    const ExitStatus status =
        runOnConsole(options, scriptedLauncher(c.behaviour, c.answers, record), out, err);
    // On failure, both streams are printed so the row can be diagnosed without rerunning it.
    EXPECT_EQ(c.status, status) << out.str() << err.str();
    for (const std::string& line : c.out)
      EXPECT_TRUE(contains(out.str(), line)) << line << "\n--- stdout:\n" << out.str();
    // An empty `err` is a rule, not a wildcard: the session must then print nothing at all to
    // stderr.
    if (c.err.empty()) {
      EXPECT_EQ("", err.str());
    } else {
      EXPECT_TRUE(contains(err.str(), c.err)) << err.str();
    }

    // Every row, even those that fail early, launches the helper. ASSERT ends the whole test on
    // the first row that does not, so the launch fields below are never read unset.
    ASSERT_TRUE(record->launched);
    EXPECT_EQ(options.helperPath, record->launch.helperPath);
    EXPECT_FALSE(record->launch.elevate);
    // `find` returning 0 means the generated pipe name starts with the prefix, not merely contains
    // it.
    EXPECT_EQ(0u, record->launch.pipeName.find(L"KestrelClient-"));
    // The client reports the pipe path the helper reads from. It is built from the name the
    // launcher actually received, so a mismatch between the printed and the passed name shows
    // here.
    EXPECT_TRUE(contains(
        out.str(),
        "pipes created: " + utf8(pipePath(record->launch.pipeName, ClientPipe::kHelperReads)) +
            " (client writes)"));
    // Checking the count first keeps the loop below from indexing `c.actions` past its end. Each
    // table row lists no more sent actions than it gives.
    ASSERT_EQ(c.actionsSent, record->actions.size());
    for (size_t i = 0; i < record->actions.size(); ++i)
      EXPECT_EQ(buildActionDocument(c.actions[i]), record->actions[i]);
    EXPECT_EQ(c.terminateSent, record->terminateReceived);

    // The AUTH document is only checked when the helper got that far. Rows that end before AUTH
    // leave it empty.
    if (!record->auth.empty()) {
      XmlDocumentPtr doc;
      std::wstring value;
      ASSERT_TRUE(loadXmlFromString(record->auth, doc));
      EXPECT_TRUE(getNodeText(doc, L"/msg/msgId", value));
      EXPECT_EQ(L"AUTH", value);
      EXPECT_TRUE(getNodeText(doc, L"/msg/token", value));
      // The token must pass the same validation the client's own code provides, and the pid must
      // be this test process, which is the client.
      EXPECT_TRUE(validateAuthToken(value)) << utf8(value);
      EXPECT_TRUE(getNodeText(doc, L"/msg/pid", value));
      EXPECT_EQ(std::to_wstring(util::currentProcessId()), value);
    }
  }
}

// The scripted helper always runs inside this test process, so the id the launcher reports decides
// the outcome. The real pid passes; any other id is treated as a helper that never connected; 0
// means no helper could be identified.
TEST_F(ClientSession, TalksOnlyToTheProcessItStarted) {
  const struct {
    const char* name;
    uint32_t helperId;  // what the launcher reports; the scripted helper is this process
    ExitStatus status;
    std::string err;
  } cases[] = {
      {"the process that connects is the one started", util::currentProcessId(), ExitStatus::kOk,
       ""},
      {"a process other than the one started connects", util::currentProcessId() + 1,
       ExitStatus::kHelperNotConnected, "before it connected to the pipes"},
      {"the system gave no process id", 0, ExitStatus::kHelperNotStarted,
       "the system did not say which process the helper is"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = std::make_shared<HelperRecord>();
    std::ostringstream out;
    std::ostringstream err;
    // Empty action list: only the connection and authentication are exercised.
    EXPECT_EQ(c.status,
              runOnConsole(shortOptions({}),
                           scriptedLauncher(Behaviour::kServe, {}, record, c.helperId), out, err))
        << out.str() << err.str();
    EXPECT_TRUE(record->launched);
    if (c.status == ExitStatus::kOk) {
      EXPECT_TRUE(contains(out.str(), "helper connected")) << out.str();
      // A non-empty AUTH record proves the client spoke to the connected process only after
      // accepting its id.
      EXPECT_NE(L"", record->auth);
      EXPECT_EQ("", err.str());
    } else {
      // Nothing was said to whoever was on the other end.
      EXPECT_FALSE(contains(out.str(), "helper connected")) << out.str();
      // No AUTH was written, so no token went to an unknown process.
      EXPECT_EQ(L"", record->auth);
      EXPECT_TRUE(contains(err.str(), c.err)) << err.str();
    }
  }
}

// With the second mode member false, the document trace lines that default output shows (prefixed
// "  <" and "  >") must be absent, while result lines remain.
TEST_F(ClientSession, QuietWithoutVerbose) {
  auto record = std::make_shared<HelperRecord>();
  SessionOptions options = shortOptions({{L"/opt/probe", {}, false}});
  std::ostringstream out;
  std::ostringstream err;
  EXPECT_EQ(ExitStatus::kOk,
            runOnConsole(options, scriptedLauncher(Behaviour::kServe, {kSuccess}, record), out, err,
                         {OutputMode::kText, false}));
  EXPECT_TRUE(contains(out.str(), "action 1: result=Success"));
  EXPECT_FALSE(contains(out.str(), "  <")) << out.str();
  EXPECT_FALSE(contains(out.str(), "  >")) << out.str();
}

// Both rows fail before the launcher is ever called, which `launched` staying false proves.
TEST_F(ClientSession, FailsBeforeStartingAnything) {
  // `occupant` holds the pipe name for the whole test, so the session's own attempt to create
  // pipes with that name fails.
  ClientChannel occupant;
  const std::wstring takenName = makePipeName();
  ASSERT_EQ(ClientResult::kOk, occupant.create(takenName));

  SessionOptions taken = shortOptions({});
  taken.pipeName = takenName;
  // A single 70000-character argument makes the action document too long; the expected message
  // starts with "action 1 takes 70" and leaves the exact size open.
  SessionOptions tooLong = shortOptions({{L"/opt/probe", {std::wstring(70000, L'x')}, false}});

  const struct {
    const char* name;
    SessionOptions options;
    ExitStatus status;
    std::string err;
  } cases[] = {
      {"pipe name taken", taken, ExitStatus::kPipesNotCreated,
       "could not create the pipes named " + utf8(takenName)},
      {"action too long", tooLong, ExitStatus::kUsage, "action 1 takes 70"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = std::make_shared<HelperRecord>();
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(c.status,
              runOnConsole(c.options, scriptedLauncher(Behaviour::kServe, {}, record), out, err));
    EXPECT_TRUE(contains(err.str(), c.err)) << err.str();
    EXPECT_FALSE(record->launched);
  }
}

TEST_F(ClientSession, ReportsAHelperThatCannotBeStarted) {
  std::ostringstream out;
  std::ostringstream err;
  // A launcher that returns an empty pointer and sets an error text stands for a failed start. The
  // client must report the helper path followed by that text.
  const HelperLauncher refuse = [](const HelperLaunch&, std::string& error) {
    error = "not today";
    return std::unique_ptr<HelperProcess>();
  };
  EXPECT_EQ(ExitStatus::kHelperNotStarted, runOnConsole(shortOptions({}), refuse, out, err));
  EXPECT_TRUE(contains(err.str(), "could not start the helper /opt/kestrel/helper: not today"))
      << err.str();
}

// Stands for a text only known once the session has run.
const char kPipeToken[] = "$PIPE";
// Like `kPipeToken`, these are replaced after the run by `resolve`.
const char kAuthToken[] = "$AUTH";
const char kAction1Token[] = "$ACTION1";
const char kSelfToken[] = "$SELF";

// Takes the fields by value, so the table rows stay unchanged and can be resolved again. A field
// that equals a whole token is replaced by the recorded value. Then every "$SELF" inside any text
// is replaced by this program's path: for "x $SELF y $SELF", both occurrences are replaced.
JsonFields resolve(JsonFields fields, const HelperRecord& record) {
  for (auto& field : fields) {
    // A reference, so the replacements below write into the returned copy.
    std::string& text = field.second.text;
    if (text == kPipeToken)
      text = utf8(record.launch.pipeName);
    else if (text == kAuthToken)
      text = utf8(record.auth);
    else if (text == kAction1Token)
      text = record.actions.empty() ? "(no action sent)" : utf8(record.actions[0]);
    const std::string own = utf8(util::ownProgramPath());
    for (size_t self = text.find(kSelfToken); self != std::string::npos;
         self = text.find(kSelfToken, self + own.size()))
      text.replace(self, std::string(kSelfToken).size(), own);
  }
  return fields;
}

JsonFields documentEvent(const char* direction, const std::string& text) {
  // The checks read index 0 of an event as its kind and, for errors, index 1 as the message, so
  // these field orders matter.
  return {{"event", jText("document")}, {"direction", jText(direction)}, {"text", jText(text)}};
}
JsonFields errorEvent(const std::string& message) {
  return {{"event", jText("error")}, {"message", jText(message)}};
}

// In JSON mode, stdout is one object per line, and each row lists every event in order. The count
// must match exactly, so an extra or missing document event fails the row.
TEST_F(ClientSession, JsonGivesOneEventPerLineWithEveryDocument) {
  const JsonFields connected = {{"event", jText("connected")},
                                {"pipeName", jText(kPipeToken)},
                                {"helperPid", jNumber(util::currentProcessId())}};
  // The SYNC text keeps its CR LF and tab characters: received documents are reported verbatim,
  // not normalised.
  const JsonFields sync = documentEvent("received", "<msg>\r\n\t<msgId>SYNC</msgId>\r\n</msg>\r\n");
  // The AUTH and action documents hold values only known after the run, the token and the built
  // action text. They are filled in by `resolve`.
  const JsonFields auth = documentEvent("sent", kAuthToken);
  const JsonFields trusted = documentEvent(
      "received",
      "<msg><msgId>AUTH_RESP</msgId><eStatus>false</eStatus><signStatus>true</signStatus></msg>");
  const JsonFields action = documentEvent("sent", kAction1Token);
  const JsonFields terminate = documentEvent("sent", "Terminate channel");
  const RunAction waitFor3{L"/opt/probe", {L"--exit=3"}, true};
  const RunAction start{L"/opt/probe", {}, false};
  const struct {
    const char* name;
    Behaviour behaviour;
    std::vector<std::wstring> answers;
    std::vector<RunAction> actions;
    ExitStatus status;
    std::vector<JsonFields> events;
  } cases[] = {
      {"a waited action with its exit code",
       Behaviour::kServe,
       {kSuccessRet3},
       {waitFor3},
       ExitStatus::kOk,
       {connected,
        sync,
        auth,
        trusted,
        action,
        documentEvent("received", utf8(kSuccessRet3)),
        {{"event", jText("action")},
         {"index", jNumber(1)},
         {"path", jText("/opt/probe")},
         {"wait", jBool(true)},
         {"result", jText("Success")},
         {"retCode", jNumber(3)}},
        terminate}},
      {"a failed start with its system error",
       Behaviour::kServe,
       {kFailErr2},
       {start},
       ExitStatus::kActionFailed,
       {connected,
        sync,
        auth,
        trusted,
        action,
        documentEvent("received", utf8(kFailErr2)),
        {{"event", jText("action")},
         {"index", jNumber(1)},
         {"path", jText("/opt/probe")},
         {"wait", jBool(false)},
         {"result", jText("Fail")},
         {"errCode", jNumber(2)},
         {"errMessage", jText(errorMessageOf(L"2"))}},
        errorEvent(
            "action 1 was answered Fail: the program could not be started (system error 2: " +
            errorMessageOf(L"2") + ")"),
        terminate}},
      {"codes that are not numbers stay text",
       Behaviour::kServe,
       {L"<output><result>Success</result><retCode>0x10</retCode></output>"},
       {waitFor3},
       ExitStatus::kOk,
       {connected,
        sync,
        auth,
        trusted,
        action,
        documentEvent("received",
                      "<output><result>Success</result><retCode>0x10</retCode></output>"),
        {{"event", jText("action")},
         {"index", jNumber(1)},
         {"path", jText("/opt/probe")},
         {"wait", jBool(true)},
         {"result", jText("Success")},
         {"retCode", jText("0x10")}},
        terminate}},
      {"no actions",
       Behaviour::kServe,
       {},
       {},
       ExitStatus::kOk,
       {connected, sync, auth, trusted, terminate}},
      {"client not trusted",
       Behaviour::kUntrusted,
       {},
       {start},
       ExitStatus::kClientNotTrusted,
       {connected, sync, auth,
        documentEvent("received",
                      "<msg><msgId>AUTH_RESP</msgId><eStatus>true</eStatus>"
                      "<signStatus>false</signStatus></msg>"),
        // This test program is not signed, and the client says so.
        errorEvent(std::string("the helper does not trust this client's program file ") +
                   kSelfToken + " and has closed the channel; checked here: " + kSelfToken +
                   ": no signature (" + client_test::noSignatureHint(kSelfToken) + ")")}},
      {"no SYNC",
       Behaviour::kNoSync,
       {},
       {start},
       ExitStatus::kNoSync,
       {connected, errorEvent("no SYNC from the helper within 1000 ms")}},
      {"helper never connects",
       Behaviour::kNeverConnect,
       {},
       {start},
       ExitStatus::kHelperNotConnected,
       {errorEvent("the helper did not connect within 2000 ms")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = std::make_shared<HelperRecord>();
    SessionOptions options = shortOptions(c.actions);
    std::ostringstream out;
    std::ostringstream err;
    // Documents are events whether --verbose is given or not.
    EXPECT_EQ(c.status, runOnConsole(options, scriptedLauncher(c.behaviour, c.answers, record), out,
                                     err, {OutputMode::kJson, false}))
        << out.str() << err.str();
    // `jsonEvents` parses stdout line by line. ASSERT on the count keeps the indexed comparison
    // below in range and ends the whole test on a mismatch.
    const std::vector<JsonFields> events = jsonEvents(out.str());
    ASSERT_EQ(c.events.size(), events.size()) << out.str();
    for (size_t i = 0; i < events.size(); ++i) {
      SCOPED_TRACE("event " + std::to_string(i));
      // Resolving happens per event after the run, when the record holds the pipe name, token and
      // action text.
      const JsonFields expected = resolve(c.events[i], *record);
      EXPECT_EQ(expected, events[i]);
      // Each error event is also an error line on stderr.
      if (expected[0].second.text == "error") {
        EXPECT_TRUE(contains(err.str(), "kestrel-client: error: " + expected[1].second.text))
            << err.str();
      }
    }
    // Only successful sessions must keep stderr empty; failing ones print their error there too.
    if (c.status == ExitStatus::kOk) {
      EXPECT_EQ("", err.str());
    }
  }
}

TEST_F(ClientSession, JsonEscapesPathsAndTexts) {
  // Quote, backslash, tab and non-ASCII in the path and in the answer: the
  // line stays one valid object and reads back as the same text.
  const std::wstring path = L"C:\\dir \"q\"\t\u00e9\u20ac";
  const std::wstring answer =
      L"<output><result>Success</result><retCode>5</retCode><x>\"\\\u00e9</x></output>\r\n\t";
  auto record = std::make_shared<HelperRecord>();
  SessionOptions options = shortOptions({{path, {}, true}});
  std::ostringstream out;
  std::ostringstream err;
  EXPECT_EQ(ExitStatus::kOk,
            runOnConsole(options, scriptedLauncher(Behaviour::kServe, {answer}, record), out, err,
                         {OutputMode::kJson, true}))
      << out.str() << err.str();
  const std::vector<std::string> lines = linesOf(out.str());
  const std::string actionLine =
      "{\"event\":\"action\",\"index\":1,\"path\":\"C:\\\\dir "
      "\\\"q\\\"\\u0009\xC3\xA9\xE2\x82\xAC\","
      "\"wait\":true,\"result\":\"Success\",\"retCode\":5}";
  const std::string answerLine =
      "{\"event\":\"document\",\"direction\":\"received\",\"text\":\"<output><result>Success"
      "</result><retCode>5</retCode><x>\\\"\\\\\xC3\xA9</x></output>\\u000d\\u000a\\u0009\"}";
  EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), actionLine)) << out.str();
  EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), answerLine)) << out.str();
  // Parsing the output back must give the original path in the event's third field, the "path"
  // field.
  for (const JsonFields& event : jsonEvents(out.str())) {
    if (event[0].second.text == "action") {
      EXPECT_EQ(jText(path), event[2].second);
    }
  }
}

// Quiet mode prints nothing to stdout in any row; stderr holds only errors and their follow-up
// lines. The recorded traffic must be the same as in the other modes.
TEST_F(ClientSession, QuietPrintsNothingButErrors) {
  const RunAction start{L"/opt/probe", {}, false};
  const struct {
    const char* name;
    Behaviour behaviour;
    std::vector<std::wstring> answers;
    ExitStatus status;
    std::vector<std::string> err;  // each in stderr; none: stderr stays empty
    size_t actionsSent;
  } cases[] = {
      {"a session that goes well", Behaviour::kServe, {kSuccess}, ExitStatus::kOk, {}, 1},
      {"a failed start",
       Behaviour::kServe,
       {kFailErr2},
       ExitStatus::kActionFailed,
       {"kestrel-client: error: action 1 was answered Fail: the program could not be started"},
       1},
      {"a refused program, with what the check here finds",
       Behaviour::kServe,
       {kFail},
       ExitStatus::kActionFailed,
       {"kestrel-client: error: action 1 was answered Fail: the helper refused it",
        "kestrel-client: action 1: checked here: /opt/probe"},
       1},
      {"no SYNC",
       Behaviour::kNoSync,
       {},
       ExitStatus::kNoSync,
       {"kestrel-client: error: no SYNC from the helper within 1000 ms"},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = std::make_shared<HelperRecord>();
    SessionOptions options = shortOptions({start});
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(c.status, runOnConsole(options, scriptedLauncher(c.behaviour, c.answers, record), out,
                                     err, {OutputMode::kQuiet, false}));
    EXPECT_EQ("", out.str());
    if (c.err.empty()) {
      EXPECT_EQ("", err.str());
    }
    for (const std::string& part : c.err)
      EXPECT_TRUE(contains(err.str(), part)) << part << "\n--- stderr:\n" << err.str();
    // Quiet changes what is printed, not what is done.
    EXPECT_EQ(c.actionsSent, record->actions.size());
    // In these rows, Terminate arrives exactly when the action was sent: sessions that reached the
    // action, even failed ones, end politely, while the no-SYNC row sends neither.
    EXPECT_EQ(c.actionsSent == 1, record->terminateReceived);
  }
}

// ---------------------------------------------------------------------------
// Why the helper refused a program, checked here.

struct DiagnosisCase {
  const char* name;
  std::wstring path;
  RefusalCause cause;
  std::string phrase;  // in the text after the path
};

// `folder` is an existing directory; the quote case appends to it a name that need not exist. When
// `kVerifierChecksRootAndUsage` is true, an untrusted root and a leaf not meant for code signing
// are reported as an untrusted chain. Otherwise they pass here like the expected publisher.
std::vector<DiagnosisCase> diagnosisCases(const std::wstring& folder) {
  using testing_support::signedProbe;
  const bool strict = client_test::kVerifierChecksRootAndUsage;
  const RefusalCause unknownRoot =
      strict ? RefusalCause::kUntrustedChain : RefusalCause::kPassesHere;
  const std::string unknownRootPhrase =
      strict ? ": certificate chain not trusted" : ": signature trusted here too";
  return {
      {"signed by the expected publisher", signedProbe(L"norvale"), RefusalCause::kPassesHere,
       ": signature trusted here too, so the helper refused it for another reason"},
      {"unsigned", signedProbe(L"unsigned"), RefusalCause::kNoSignature,
       ": no signature (" + client_test::noSignatureHint(utf8(signedProbe(L"unsigned"))) + ")"},
      {"changed after signing", signedProbe(L"tampered"), RefusalCause::kSignatureMismatch,
       ": signature does not match the file"},
      {"another publisher", signedProbe(L"other"), RefusalCause::kWrongPublisher,
       ": signed by another publisher (the helper accepts only Norvale Systems Rorezididizu)"},
      {"a leaf without a name", signedProbe(L"noname"), RefusalCause::kWrongPublisher,
       ": signed by another publisher"},
      {"a root nobody trusts", signedProbe(L"impostor"), unknownRoot, unknownRootPhrase},
      {"a leaf not for code signing", signedProbe(L"noeku"), unknownRoot, unknownRootPhrase},
      {"no such file", signedProbe(L"never-made"), RefusalCause::kNotFound, ": not found"},
      {"a folder", folder, RefusalCause::kNotARegularFile, ": not a regular file"},
      {"a double quote in the path", folder + L"\"x", RefusalCause::kQuotedPath,
       ": the path holds a double quote"},
  };
}

TEST(ClientDiagnosis, FindsTheCauseTheHelperWouldLog) {
  // The test root stays installed as a trust anchor only while `anchor` lives, covering every case
  // in the loop.
  testing_support::ScopedTrustAnchor anchor(testing_support::testPkiRoot(L"root.pem"));
  testing_support::ScopedTempDir folder;
  for (const DiagnosisCase& c : diagnosisCases(folder.path())) {
    SCOPED_TRACE(c.name);
    const RefusalDiagnosis diagnosis = diagnoseRefusal(c.path);
    // Causes are compared by name so a failure prints readable names instead of enum values.
    EXPECT_EQ(refusalCauseName(c.cause), std::string(refusalCauseName(diagnosis.cause)));
    // The diagnosis text must start with the path and ": ", so each phrase is read after it.
    EXPECT_EQ(0u, diagnosis.text.find(utf8(c.path) + ": ")) << diagnosis.text;
    EXPECT_TRUE(contains(diagnosis.text, c.phrase)) << diagnosis.text;
    // Each target names only what it reads.
    EXPECT_FALSE(contains(diagnosis.text, "on Linux")) << diagnosis.text;
    EXPECT_FALSE(contains(diagnosis.text, client_test::kOtherTargetSignatureWord))
        << diagnosis.text;
  }
}

// The diagnosis keeps the helper's bound: a sparse file of any size is
// refused without being hashed.
TEST(ClientDiagnosis, ProgramOverTheBoundIsRefusedUnread) {
  testing_support::ScopedTrustAnchor anchor(testing_support::testPkiRoot(L"root.pem"));
  testing_support::ScopedTempDir folder;
  const std::wstring program = folder.file(testing_support::programName(L"huge"));
  // Writes two bytes, then extends the file to one byte over `kMaxSignedFileBytes`. The extension
  // is sparse, so the file costs little disk space.
  testing_support::writeFileBytes(program, "MZ");
  std::error_code error;
  std::filesystem::resize_file(std::filesystem::path(program), kMaxSignedFileBytes + 1, error);
  // A failed resize would test an ordinary small file, so the test stops here instead.
  ASSERT_FALSE(error) << error.message();
  // If the diagnosis did read or hash the file, the watchdog ends the test after 30 seconds.
  testing_support::Watchdog limit(std::chrono::seconds(30), testing_support::currentTestName());
  const RefusalDiagnosis diagnosis = diagnoseRefusal(program);
  EXPECT_EQ(std::string("tooLarge"), refusalCauseName(diagnosis.cause)) << diagnosis.text;
  EXPECT_TRUE(contains(diagnosis.text, ": file or signature larger than the check reads"))
      << diagnosis.text;
}

// Every diagnosis case is run in both text and JSON modes. The helper answers a plain Fail with no
// errCode, which is what makes the client check the program locally.
TEST_F(ClientSession, SaysWhyTheHelperRefusedAProgram) {
  testing_support::ScopedTrustAnchor anchor(testing_support::testPkiRoot(L"root.pem"));
  testing_support::ScopedTempDir folder;
  for (OutputMode mode : {OutputMode::kText, OutputMode::kJson}) {
    for (const DiagnosisCase& c : diagnosisCases(folder.path())) {
      SCOPED_TRACE(std::string(c.name) + (mode == OutputMode::kJson ? ", json" : ", text"));
      auto record = std::make_shared<HelperRecord>();
      SessionOptions options = shortOptions({{c.path, {}, true}});
      std::ostringstream out;
      std::ostringstream err;
      EXPECT_EQ(ExitStatus::kActionFailed,
                runOnConsole(options, scriptedLauncher(Behaviour::kServe, {kFail}, record), out,
                             err, {mode, false}));
      // The expected text comes from the same diagnosis call the client makes. ASSERT first
      // confirms the cause is the one the table names.
      const RefusalDiagnosis diagnosis = diagnoseRefusal(c.path);
      ASSERT_EQ(c.cause, diagnosis.cause) << diagnosis.text;
      // After the error, as a line of its own.
      EXPECT_TRUE(contains(err.str(),
                           "the helper refused it (program missing or not trusted, or the action "
                           "document not understood; its log says which)\n"
                           "kestrel-client: action 1: checked here: " +
                               diagnosis.text + "\n"))
          << err.str();
      // The local check goes only to stderr; stdout never carries the "checked here" line.
      EXPECT_FALSE(contains(out.str(), "checked here")) << out.str();
      if (mode == OutputMode::kText) {
        EXPECT_TRUE(contains(out.str(), "action 1: result=Fail\n")) << out.str();
        // Text mode has no action event to inspect, so the JSON checks are skipped.
        continue;
      }
      // `seen` makes sure an action event was printed at all, not just that any printed one
      // matched.
      bool seen = false;
      for (const JsonFields& event : jsonEvents(out.str())) {
        if (event[0].second.text != "action")
          continue;
        seen = true;
        // In JSON, the refusal's cause and diagnosis text become fields of the action event.
        const JsonFields expected = {{"event", jText("action")},
                                     {"index", jNumber(1)},
                                     {"path", jText(c.path)},
                                     {"wait", jBool(true)},
                                     {"result", jText("Fail")},
                                     {"cause", jText(refusalCauseName(c.cause))},
                                     {"diagnosis", jText(diagnosis.text)}};
        EXPECT_EQ(expected, event);
      }
      EXPECT_TRUE(seen) << out.str();
    }
  }
}

TEST_F(ClientSession, AFailedStartIsNotCheckedAgain) {
  // With an errCode the helper had passed its checks: the start failed.
  auto record = std::make_shared<HelperRecord>();
  // The program is unsigned, so a local check would report a missing signature. Its absence below
  // shows the check was skipped.
  SessionOptions options = shortOptions({{testing_support::signedProbe(L"unsigned"), {}, false}});
  std::ostringstream out;
  std::ostringstream err;
  // The Fail answer here carries errCode 2. JSON mode is on with the second member true.
  EXPECT_EQ(ExitStatus::kActionFailed,
            runOnConsole(options, scriptedLauncher(Behaviour::kServe, {kFailErr2}, record), out,
                         err, {OutputMode::kJson, true}));
  EXPECT_FALSE(contains(err.str(), "checked here")) << err.str();
  EXPECT_TRUE(contains(err.str(), "(system error 2: " + errorMessageOf(L"2") + ")")) << err.str();
  // No "cause" field appears in the action event; instead errCode is printed as the number 2.
  EXPECT_FALSE(contains(out.str(), "\"cause\"")) << out.str();
  EXPECT_TRUE(contains(out.str(), "\"errCode\":2")) << out.str();
}

}  // namespace
}  // namespace kestrel_client
