// One client session with the helper, from the client's side: create the
// pipes, start the helper, wait for that very process to connect (another
// process's connection is dropped), read SYNC, send AUTH,
// read AUTH_RESP, send each action and read its output document, send
// "Terminate channel", close the pipes and wait for the helper to end.
//
// Every wait has a time limit. Progress goes to `out` one line at a time
// (text, JSON events or nothing: OutputMode), failures to `err`, with the
// local diagnosis of a program the helper refused; the result says how the
// session ended. Runs on the
// calling thread, which it puts into a COM apartment for the XML layer.
// Nothing is thrown except std::bad_alloc.
#ifndef KESTREL_TOOLS_CLIENT_CLIENT_SESSION_H_
#define KESTREL_TOOLS_CLIENT_CLIENT_SESSION_H_

#include <ostream>
#include <string>
#include <vector>

#include "protocol/client_documents.h"
#include "tools/client/helper_process.h"

namespace kestrel_client {

// How a session ended: the exit status of kestrel-client. The first failure
// decides; later steps only clean up.
enum class ExitStatus : int {
  kOk = 0,
  kInternalError = 1,       // the XML layer or the token could not be made
  kUsage = 2,               // bad command line, or an action too long to send
  kPipesNotCreated = 3,     // the pipes could not be created
  kHelperNotStarted = 4,    // the helper could not be started
  kHelperNotConnected = 5,  // it did not connect in time, or ended first
  kNoSync = 6,              // no SYNC in time, or something else came first
  kNoAuthResponse = 7,      // no AUTH_RESP in time, or something else came
  kAuthRefused = 8,         // the helper closed the channel instead of answering AUTH
  kClientNotTrusted = 9,    // AUTH_RESP with signStatus "false"
  kActionFailed = 10,       // an action was answered Fail
  kChannelBroken = 11,      // a send failed, the channel closed, or an answer made no sense
  kNoActionAnswer = 12,     // an action was not answered in time
  kHelperDidNotExit = 13,   // the helper did not end in time after the session
};

// Every status, in order; for the help text and the tests.
extern const ExitStatus kAllExitStatuses[14];
// One line saying what the status means.
const char* describeExitStatus(ExitStatus status);
// The status as one word, for --json: "ok", "internalError", ...
const char* exitStatusName(ExitStatus status);

// What goes to `out`. Errors go to `err` as text in every mode.
enum class OutputMode {
  kText,   // one line per step
  kJson,   // one JSON object per event, one per line (client_json.h)
  kQuiet,  // nothing
};

constexpr int kDefaultConnectTimeoutMs = 30000;
constexpr int kDefaultReplyTimeoutMs = 10000;
constexpr int kDefaultWaitTimeoutMs = 600000;
constexpr int kDefaultExitTimeoutMs = 10000;

struct SessionOptions {
  std::wstring helperPath;
  bool elevate = false;
  // Empty: a fresh name is made for the session.
  std::wstring pipeName;
  // Until the helper has connected to both pipes.
  int connectTimeoutMs = kDefaultConnectTimeoutMs;
  // For SYNC, AUTH_RESP, the answer to an action without wait, and each send.
  int replyTimeoutMs = kDefaultReplyTimeoutMs;
  // For the answer to an action that waits for its program.
  int waitTimeoutMs = kDefaultWaitTimeoutMs;
  // For the helper to end once the pipes are closed; then it is killed.
  int exitTimeoutMs = kDefaultExitTimeoutMs;
  // Also print every text sent and received (text mode; the JSON events
  // always carry them).
  bool verbose = false;
  OutputMode output = OutputMode::kText;
  std::vector<RunAction> actions;
};

// Why the helper may have refused to start a program, found by running its
// own checks here: the path's quoting, opening the file the way it does
// (lockExecutableForLaunch), the folders it lies in (checkProgramPlace, with
// this process's user as the client) and the signature check
// (checkSignedFile).
// This process's view, which can differ from an elevated helper's (files it
// may not read, another trust store).
enum class RefusalCause {
  kQuotedPath,         // a double quote makes the command line name another program
  kNotFound,           // no such file
  kNotARegularFile,    // a folder, a device, a FIFO
  kNotOpened,          // could not be opened for another reason
  kNoSignature,        // no signature (on Linux, no PROGRAM.sig)
  kSignatureMismatch,  // the signature does not match the file
  kUntrustedChain,     // the signer's chain is not trusted for code signing
  kWrongPublisher,     // trusted, but not the expected publisher
  kUnreadable,         // the file or its signature could not be read
  kTooLarge,           // the file or its signature is over the helper's bounds
  kFileSystem,         // on a file system that can change bytes behind the helper
  kUnsafeInterpreter,  // a script whose interpreter others than root could change
  kUnsafePlace,        // in a folder others than root and this user could change
  kPassesHere,         // every check passes here: the helper had another reason
};
struct RefusalDiagnosis {
  RefusalCause cause = RefusalCause::kPassesHere;
  std::string text;  // one line, naming the path
};
RefusalDiagnosis diagnoseRefusal(const std::wstring& path);
// The cause as one word, for --json: "notFound", "noSignature", ...
const char* refusalCauseName(RefusalCause cause);

// A code as the helper writes retCode and errCode: a decimal with an
// optional minus sign, at most 18 digits. False for anything else.
bool readDecimalCode(const std::wstring& text, long long& value);

// What the helper answered, for the caller that wants more than the status.
struct SessionReport {
  // The answers read, one per action in order; the list ends at the first
  // Fail or at the first action without a readable answer.
  std::vector<ActionOutput> answers;
};

// A fresh pipe base name: "KestrelClient-PID-" and 16 random hex digits.
std::wstring makePipeName();

ExitStatus runSession(const SessionOptions& options,
                      const HelperLauncher& launcher,
                      std::ostream& out,
                      std::ostream& err,
                      SessionReport* report = nullptr);

}  // namespace kestrel_client

#endif  // KESTREL_TOOLS_CLIENT_CLIENT_SESSION_H_
