// One client session with the helper, from the client's side: create the
// pipes, start the helper, wait for that very process to connect (another
// process's connection is dropped), read SYNC, send AUTH,
// read AUTH_RESP, send each action and read its output document, send
// "Terminate channel", close the pipes and wait for the helper to end.
//
// Every wait has a time limit. Progress and failures, with the local
// diagnosis of a program the helper refused, go to a SessionObserver; the
// result says how the session ended. Runs on the calling thread, which it
// puts into a COM apartment for the XML layer. Nothing is thrown except
// std::bad_alloc.
#ifndef KESTREL_CLIENT_LIB_CLIENT_SESSION_H_
#define KESTREL_CLIENT_LIB_CLIENT_SESSION_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/client_documents.h"
#include "client/lib/exit_status.h"
#include "client/lib/helper_process.h"

namespace kestrel_client {

constexpr int kDefaultConnectTimeoutMs = 30000;
constexpr int kDefaultReplyTimeoutMs = 10000;
constexpr int kDefaultWaitTimeoutMs = 600000;
constexpr int kDefaultExitTimeoutMs = 10000;
constexpr int kDefaultAuthorisationTimeoutMs = 300000;

struct SessionOptions {
  std::wstring helperPath;
  bool elevate = false;
  // Empty: a fresh name is made for the session.
  std::wstring pipeName;
  // The helper's (and so its programs') standard output goes to this
  // process's standard error (HelperLaunch::outputToStderr).
  bool helperOutputToStderr = false;
  // Until the helper has connected to both pipes, from when it runs
  // (HelperProcess::running).
  int connectTimeoutMs = kDefaultConnectTimeoutMs;
  // Until a helper started through an authorisation (pkexec) runs.
  int authorisationTimeoutMs = kDefaultAuthorisationTimeoutMs;
  // For SYNC, AUTH_RESP, the answer to an action without wait, and each send.
  int replyTimeoutMs = kDefaultReplyTimeoutMs;
  // For the answer to an action that waits for its program.
  int waitTimeoutMs = kDefaultWaitTimeoutMs;
  // For the helper to end once the pipes are closed; then it is killed.
  int exitTimeoutMs = kDefaultExitTimeoutMs;
  std::vector<RunAction> actions;
};

// Why the helper may have refused to start a program, found by running the
// launcher's own check here (checkProgramMayStart, with this process's user
// as the client): the path's quoting, holding the file, the folders it lies
// in and its signature.
// This process's view, which can differ from an elevated helper's (files it
// may not read, another trust store).
enum class RefusalCause {
  kQuotedPath,         // a double quote makes the command line name another program
  kNotFound,           // no such file
  kNotARegularFile,    // a folder, a device, a FIFO
  kNotOpened,          // could not be opened for another reason
  kNoSignature,        // no signature (Linux: no PROGRAM.sig; Windows: no Authenticode)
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
// Why the helper may have refused this client: the helper's own check of a
// client's program file (checkProcessImage) run on this process. The text
// names the program file and the cause.
RefusalDiagnosis diagnoseOwnSignature();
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

// Which way a document went.
enum class DocumentDirection {
  kSent,
  kReceived,
};

// What a session tells as it goes, on the session's thread. Every call has
// a default that does nothing.
class SessionObserver {
 public:
  virtual ~SessionObserver() = default;
  // A step done, as one line ("helper connected", "SYNC received", ...).
  virtual void step(const std::string& text);
  // A document sent to or received from the helper, whole.
  virtual void document(DocumentDirection direction, const std::wstring& text);
  // The helper connected to the pipes named `pipeName`.
  virtual void connected(const std::wstring& pipeName, uint32_t helperId);
  // The answer to action `number` (from 1); `diagnosis` is set for a
  // program the helper refused.
  virtual void answered(size_t number,
                        const RunAction& action,
                        const ActionOutput& output,
                        const RefusalDiagnosis* diagnosis);
  // A failure, as one line; `status` is what it makes the session end with.
  virtual void failed(ExitStatus status, const std::string& message);
  // A line that explains the failure before it.
  virtual void note(const std::string& message);
};

// The system's message for an errCode the helper sent (systemErrorMessage);
// empty for a code that is not a number or that the system does not know.
std::string errorMessageOf(const std::wstring& errCode);

// The answer as one line: "result=Success retCode=0", "result=Fail
// errCode=2 (No such file or directory)".
std::string describeOutput(const ActionOutput& output);

ExitStatus runSession(const SessionOptions& options,
                      const HelperLauncher& launcher,
                      SessionObserver& observer,
                      SessionReport* report = nullptr);

}  // namespace kestrel_client

#endif  // KESTREL_CLIENT_LIB_CLIENT_SESSION_H_
