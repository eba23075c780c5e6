// The Kestrel client SDK: has the Kestrel Helper start programs, the way
// kestrel-client does, from a program of your own. Only standard headers;
// link Kestrel::Client (find_package(KestrelClient CONFIG)).
//
// runActions runs one whole session on the calling thread and returns when
// it has ended: create the pipes, start the helper, authenticate, send each
// action and read its answer, end the session and wait for the helper. Every
// wait has a time limit (Options). On Windows the calling thread enters a
// single-threaded COM apartment for the session and leaves it afterwards; a
// thread already in a multithreaded apartment gets kInternalError. Sessions
// on different threads do not share state. Nothing is thrown except
// std::bad_alloc. Nothing is printed: errors and warnings come back in the
// Report.
//
// The helper checks the signature of the calling program's own file and of
// every program it is asked to start: both must be signed by the expected
// publisher (Windows: an embedded Authenticode signature; Linux: a detached
// signature in FILE.sig).
#ifndef KESTREL_CLIENT_H_
#define KESTREL_CLIENT_H_

#include <string>
#include <vector>

namespace kestrel {

// What runActions returns: kestrel-client's exit statuses. The first
// failure decides; describeStatus says what each means.
enum Status : int {
  kOk = 0,
  kInternalError = 1,       // the XML layer, the COM apartment or the token failed
  kUsage = 2,               // bad options or actions (text not UTF-8, a timeout under 1 ms)
  kPipesNotCreated = 3,     // the pipes could not be created
  kHelperNotStarted = 4,    // the helper could not be started
  kHelperNotConnected = 5,  // it did not connect in time, or ended first
  kNoSync = 6,              // no SYNC in time, or something else came first
  kNoAuthResponse = 7,      // no AUTH_RESP in time, or something else came
  kAuthRefused = 8,         // the helper closed the channel instead of answering
  kClientNotTrusted = 9,    // the helper does not trust the calling program
  kActionFailed = 10,       // an action was answered Fail
  kChannelBroken = 11,      // a send failed, the channel closed, or an answer made no sense
  kNoActionAnswer = 12,     // an action was not answered in time
  kHelperDidNotExit = 13,   // the helper did not end in time after the session
};

// One program for the helper to start. Text is UTF-8 without NUL.
struct Action {
  // Made absolute against the current folder before it is sent.
  std::string program;
  // Passed on one by one; the helper puts them on a command line unquoted,
  // so one holding a space or a double quote does not arrive as written
  // (the Report's warnings say so).
  std::vector<std::string> arguments;
  // Whether the helper waits for the program to end and answers with its
  // exit code.
  bool wait = false;
};

struct Options {
  // UTF-8 without NUL. Empty: the helper is looked for where kestrel-client looks,
  // relative to the calling program's folder (beside it, then on Linux
  // ../libexec/kestrel/kestrel-helper).
  std::string helperPath;
  // Start the helper with administrator rights: "runas" on Windows, pkexec
  // on Linux.
  bool elevate = false;
  // Limits in milliseconds, each at least 1: for the helper to connect, for
  // each answer and send, for the answer to an action that waits, and for
  // the helper to end after the session (then it is stopped).
  int connectTimeoutMs = 30000;
  int replyTimeoutMs = 10000;
  int waitTimeoutMs = 600000;
  int exitTimeoutMs = 10000;
};

// The helper's answer to one action.
struct ActionResult {
  std::string result;       // "Success" or "Fail"
  bool hasRetCode = false;  // a readable retCode came (an action that waits)
  long long retCode = 0;    // the program's exit code
  bool hasErrCode = false;  // a readable errCode came (a failed start)
  long long errCode = 0;    // the system error
  // Set when the helper refused the program (Fail without errCode): the
  // program checked here the way the helper checks it. refusalCause is one
  // word, as kestrel-client --json gives it ("notFound", "noSignature",
  // "signatureMismatch", "untrustedChain", "wrongPublisher", ...,
  // "passesHere" when every check passes here); refusal is one line naming
  // the program and the cause. Empty otherwise.
  std::string refusalCause;
  std::string refusal;
};

// What one session came to.
struct Report {
  int status = kOk;  // a Status
  // Every error, one line each, in order: the first decided the status;
  // a line that explains one (a refused program, checked here) follows it.
  // Empty when the session went well.
  std::vector<std::string> errors;
  // Arguments that will not reach their program as written.
  std::vector<std::string> warnings;
  // The answers read, one per action in order; the list ends at the first
  // Fail or at the first action not answered.
  std::vector<ActionResult> results;
};

// Runs the actions in order in one session and says how it ended.
Report runActions(const Options& options, const std::vector<Action>& actions);

// One line saying what a Status means; "unknown status" for other values.
const char* describeStatus(int status);

// The version of the SDK, for example "1.0.0".
const char* version();

}  // namespace kestrel

#endif  // KESTREL_CLIENT_H_
