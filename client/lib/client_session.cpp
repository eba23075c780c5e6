// Portable: the pipes, the process and the clock are behind ClientChannel,
// HelperProcess and client_system.h.
#include "client/lib/client_session.h"
#include "util/process_info.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <random>

#include "actions/executable_lock.h"
#include "actions/start_check.h"
#include "protocol/wire_format.h"
#include "client/lib/client_channel.h"
#include "client/lib/client_system.h"
#include "client/lib/deadline.h"
#include "trust/auth_token.h"
#include "trust/code_signature.h"
#include "trust/process_verification.h"
#include "util/pinned_process.h"
#include "util/text.h"
#include "xml/com_apartment.h"

namespace kestrel_client {

bool readDecimalCode(const std::wstring& text, long long& value) {
  // A leading minus sign is not counted as a digit. For "-42" the size is 3 and digits is 2, so
  // the loop starts at index 1. An empty string or a lone "-" gives 0 digits and returns false. At
  // most 18 digits stay below the long long maximum.
  const size_t digits = text.size() - (!text.empty() && text[0] == L'-' ? 1 : 0);
  // 18 digits cannot overflow.
  if (digits == 0 || digits > 18)
    return false;
  // value is written only after every character has been checked, so on false the caller's value
  // is left as it was.
  long long number = 0;
  for (size_t i = text.size() - digits; i < text.size(); ++i) {
    if (text[i] < L'0' || text[i] > L'9')
      return false;
    number = number * 10 + (text[i] - L'0');
  }
  // digits equals the size only when there was no minus sign. "-42" builds 42 and stores -42; "-0"
  // stores 0.
  value = digits == text.size() ? number : -number;
  return true;
}

// kPassesHere breaks out to the final return. A value outside the listed enumerators also ends
// there, so it too maps to "passesHere".
const char* refusalCauseName(RefusalCause cause) {
  switch (cause) {
    case RefusalCause::kQuotedPath:
      return "quotedPath";
    case RefusalCause::kNotFound:
      return "notFound";
    case RefusalCause::kNotARegularFile:
      return "notARegularFile";
    case RefusalCause::kNotOpened:
      return "notOpened";
    case RefusalCause::kNoSignature:
      return "noSignature";
    case RefusalCause::kSignatureMismatch:
      return "signatureMismatch";
    case RefusalCause::kUntrustedChain:
      return "untrustedChain";
    case RefusalCause::kWrongPublisher:
      return "wrongPublisher";
    case RefusalCause::kUnreadable:
      return "unreadable";
    case RefusalCause::kTooLarge:
      return "tooLarge";
    case RefusalCause::kFileSystem:
      return "fileSystem";
    case RefusalCause::kUnsafeInterpreter:
      return "unsafeInterpreter";
    case RefusalCause::kUnsafePlace:
      return "unsafePlace";
    case RefusalCause::kPassesHere:
      break;
  }
  return "passesHere";
}

namespace {

// Wraps util::toUtf8 so that a wide path, detail or answer field can be joined into the UTF-8
// message and observer lines.
std::string utf8(const std::wstring& text) {
  std::string out;
  util::toUtf8(text, out);
  return out;
}

// The signing certificate's name, the first of the expected chain.
std::string expectedPublisher() {
  // Keeps everything before the first kChainNameSeparator. With no separator, find gives npos and
  // substr(0, npos) returns the whole chain.
  const std::wstring chain = kExpectedPublisherChain;
  std::string name;
  util::toUtf8(chain.substr(0, chain.find(kChainNameSeparator)), name);
  return name;
}

}  // namespace

namespace {

// The signature's verdict as a cause and a sentence after "PATH: ". The
// hints name what the running target reads: the detached PATH.sig on Linux,
// the embedded Authenticode signature on Windows.
RefusalDiagnosis describeVerdict(SignatureVerdict verdict, const std::string& name) {
  // The system's sentence for the verdict always comes first. Only the missing-signature,
  // untrusted-chain and wrong-publisher causes add a hint in parentheses.
  std::string verdictText;
  util::toUtf8(signatureVerdictText(verdict), verdictText);
  switch (verdict) {
    // kTrusted maps to kPassesHere, which both diagnose functions use for a file that passes every
    // check in this process.
    case SignatureVerdict::kTrusted:
      return {RefusalCause::kPassesHere, verdictText};
    case SignatureVerdict::kNoSignature:
      return {RefusalCause::kNoSignature, verdictText + " (" + missingSignatureHint(name) + ")"};
    case SignatureVerdict::kMismatch:
      return {RefusalCause::kSignatureMismatch, verdictText};
    case SignatureVerdict::kUntrustedChain:
      return {RefusalCause::kUntrustedChain,
              verdictText + " (unknown root, or not for code signing)"};
    case SignatureVerdict::kWrongPublisher:
      return {RefusalCause::kWrongPublisher,
              verdictText + " (the helper accepts only " + expectedPublisher() + ")"};
    case SignatureVerdict::kTooLarge:
      return {RefusalCause::kTooLarge, verdictText};
    case SignatureVerdict::kUnreadable:
      // kUnreadable, and any value outside the listed cases, both end at the kUnreadable return
      // after the switch.
      break;
  }
  return {RefusalCause::kUnreadable, verdictText};
}

// Why the file could not be held, as the lock sorted it.
RefusalDiagnosis describeLockRefusal(const ExecutableLock& lock) {
  // Each refusal the lock sorted gets its own cause. kNone and kOther fall through to the generic
  // kNotOpened text, which carries the lock's system error and any detail.
  switch (lock.refusal()) {
    case ExecutableLock::Refusal::kMissing:
      return {RefusalCause::kNotFound, "not found"};
    case ExecutableLock::Refusal::kNotRegularFile:
      return {RefusalCause::kNotARegularFile, "not a regular file"};
    case ExecutableLock::Refusal::kFileSystem:
      return {RefusalCause::kFileSystem,
              "on a file system that can change a file's bytes behind the helper (" +
                  utf8(lock.detail()) + ")"};
    case ExecutableLock::Refusal::kTooLarge:
      return {RefusalCause::kTooLarge, "a script too large to copy for running"};
    case ExecutableLock::Refusal::kInterpreter:
      return {RefusalCause::kUnsafeInterpreter,
              "its interpreter is not safe to run: " + utf8(lock.detail())};
    case ExecutableLock::Refusal::kNone:
    case ExecutableLock::Refusal::kOther:
      break;
  }
  // With an empty detail the text ends at the parenthesis, e.g. error 13 gives "could not be
  // opened and held (system error 13)". With a detail, ": DETAIL" follows.
  return {RefusalCause::kNotOpened, "could not be opened and held (system error " +
                                        std::to_string(lock.error()) + ")" +
                                        (lock.detail().empty() ? "" : ": " + utf8(lock.detail()))};
}

}  // namespace

// The launcher's own check (checkProgramMayStart), for a client running as
// this process's user; only the wording is the client's.
RefusalDiagnosis diagnoseRefusal(const std::wstring& path) {
  // name is the UTF-8 path. It is put in front of whichever diagnosis the switch picks.
  const std::string name = utf8(path);
  // The helper allows the folders of the user it serves: this one.
  util::PinnedProcess self;
  // Pins this very process, so that self.user() gives the user this client runs as. That is the
  // user the place check's allowed folders belong to.
  util::pinProcess(util::currentProcessId(), self);
  ExecutableLock lock;
  // The second argument is passed empty. The lock is filled by the check and is read below only
  // when the check stopped at kNotHeld.
  const StartCheck check = checkProgramMayStart(path, {}, self.user(), lock);
  RefusalDiagnosis diagnosis;
  // check.step tells where the launcher's check stopped. kMayStart means every check passed here,
  // so the local view cannot explain the helper's refusal.
  switch (check.step) {
    case StartCheck::Step::kCommandLine:
      diagnosis = {RefusalCause::kQuotedPath,
                   "the path holds a double quote, so the command line would start another "
                   "program; the helper refuses that"};
      break;
    case StartCheck::Step::kNotHeld:
      diagnosis = describeLockRefusal(lock);
      break;
    case StartCheck::Step::kPlace:
      diagnosis = {RefusalCause::kUnsafePlace,
                   "its place is not safe: " + utf8(check.placeProblem)};
      break;
    case StartCheck::Step::kSignature:
      diagnosis = describeVerdict(check.verdict, name);
      break;
    case StartCheck::Step::kMayStart:
      // Every local check passed, so the text is the trusted verdict's sentence followed by a
      // pointer to the helper's log.
      diagnosis = describeVerdict(SignatureVerdict::kTrusted, name);
      diagnosis.text +=
          " here too, so the helper refused it for another reason, or trusts other roots (see "
          "its log)";
      break;
  }
  // Every branch ends as "PATH: reason" on one line, e.g. "C:\a.exe: not found".
  diagnosis.text = name + ": " + diagnosis.text;
  return diagnosis;
}

// The helper's own check of a client's program file (checkProcessImage on
// this process), worded for the person who runs the client.
RefusalDiagnosis diagnoseOwnSignature() {
  util::PinnedProcess self;
  trust_internal::ImageCheck check;
  // If this process cannot be pinned, the image check is not run, lookup becomes kNoProcess and
  // check keeps its default values.
  const trust_internal::ImageLookup lookup = util::pinProcess(util::currentProcessId(), self)
                                                 ? trust_internal::checkProcessImage(self, check)
                                                 : trust_internal::ImageLookup::kNoProcess;
  const std::string name = utf8(util::ownProgramPath());
  RefusalDiagnosis diagnosis;
  switch (lookup) {
    // Only kFound carries a verdict. A trusted verdict here means the helper's refusal came from
    // something this process does not see.
    case trust_internal::ImageLookup::kFound:
      diagnosis = describeVerdict(check.verdict, name);
      if (check.verdict == SignatureVerdict::kTrusted) {
        diagnosis.text +=
            " here too, so the helper trusts other roots or refused this client for another "
            "reason (see its log)";
      }
      break;
    // The image the process was started from no longer matches a file on disk, so no signature can
    // be checked.
    case trust_internal::ImageLookup::kDeleted:
      diagnosis = {RefusalCause::kNotFound,
                   "the program file has been deleted or replaced since this client started"};
      break;
    // Failing to pin the process and finding no path give the same kNotOpened text.
    case trust_internal::ImageLookup::kNoProcess:
    case trust_internal::ImageLookup::kNoPath:
      diagnosis = {RefusalCause::kNotOpened,
                   "this client's own program file could not be opened for the check"};
      break;
  }
  diagnosis.text = name + ": " + diagnosis.text;
  return diagnosis;
}

// Seeds the bits with the steady clock's tick count. When the device works, two random_device
// draws are XORed in, the first shifted up 32 bits.
std::wstring makePipeName() {
  uint64_t bits =
      static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  // random_device may throw when no entropy source is available. The catch then keeps the clock
  // bits alone.
  try {
    std::random_device device;
    const uint64_t high = device();
    bits ^= (high << 32) | device();
  } catch (const std::exception&) {
    // No entropy source: the clock still differs from run to run.
  }
  // Each pass writes the low nibble into the next place from the right and shifts, so the 64 bits
  // become exactly 16 lowercase hex digits. For example, bits 0x1f give "000000000000001f".
  std::wstring hex(16, L'0');
  for (int i = 15; i >= 0; --i, bits >>= 4)
    hex[static_cast<size_t>(i)] = L"0123456789abcdef"[bits & 0xF];
  // The result looks like "KestrelClient-1234-000000000000001f", with this process's id in the
  // middle.
  return L"KestrelClient-" + std::to_wstring(util::currentProcessId()) + L"-" + hex;
}

namespace {

// connect() waits at most this long per call to waitForHelper. Between waits it checks whether the
// helper has exited or a deadline has passed.
constexpr int kConnectPollMs = 100;
// A fresh name is tried again when the first one happens to be taken.
constexpr int kPipeNameAttempts = 3;

// Formats a limit for messages: 10000 gives "10000 ms".
std::string milliseconds(int value) {
  return std::to_string(value) + " ms";
}

// Arguments are joined by single spaces without quoting, so the line is for reading only. Path
// C:\a.exe with args x and y and wait set gives: run "C:\a.exe" x y (wait).
std::string describeAction(const RunAction& action) {
  std::string text = "run \"" + utf8(action.path) + "\"";
  for (const std::wstring& arg : action.args)
    text += " " + utf8(arg);
  if (action.wait)
    text += " (wait)";
  return text;
}

}  // namespace

// A code that readDecimalCode refuses, such as "abc" or a 19-digit number, gives an empty string
// without asking the system.
std::string errorMessageOf(const std::wstring& errCode) {
  long long code = 0;
  return readDecimalCode(errCode, code) ? systemErrorMessage(code) : std::string();
}

namespace {

// " (MESSAGE)" after a code, or nothing when the system has no message.
std::string errorMessageSuffix(const std::wstring& errCode) {
  // An empty message adds nothing, so a code the system does not know prints bare.
  const std::string message = errorMessageOf(errCode);
  return message.empty() ? std::string() : " (" + message + ")";
}

}  // namespace

// retCode and errCode appear only when the answer carried them. errCode is followed by the
// system's message in parentheses when there is one.
std::string describeOutput(const ActionOutput& output) {
  std::string text = "result=" + utf8(output.result);
  if (output.hasRetCode)
    text += " retCode=" + utf8(output.retCode);
  if (output.hasErrCode)
    text += " errCode=" + utf8(output.errCode) + errorMessageSuffix(output.errCode);
  return text;
}

namespace {

// Holds one session's channel and helper process. run() is its only public method. It drives
// buildActions, createPipes, the launch, connect, handshake, runActions, terminate and finish in
// that order, and each step must return kOk for the next to run. Every failure goes through fail()
// to the observer.
class Session {
 public:
  // Keeps only references, so the options, observer and report must outlive the session.
  Session(const SessionOptions& options, SessionObserver& observer, SessionReport& report)
      : options_(options), observer_(observer), report_(report) {}

  ExitStatus run(const HelperLauncher& launcher) {
    std::vector<std::wstring> actionTexts;
    // All action documents are built and size-checked before any pipe or helper exists, so an
    // action that is too large fails without starting anything.
    ExitStatus status = buildActions(actionTexts);
    if (status == ExitStatus::kOk)
      status = createPipes();
    if (status != ExitStatus::kOk)
      return status;
    std::string error;
    // The launcher receives the pipe base name the helper must connect to. error is read only to
    // word the failure.
    helper_ = launcher(HelperLaunch{options_.helperPath, pipeName_, options_.elevate,
                                    options_.helperOutputToStderr},
                       error);
    if (!helper_) {
      return fail(ExitStatus::kHelperNotStarted,
                  "could not start the helper " + utf8(options_.helperPath) + ": " + error);
    }
    observer_.step("helper started: " + utf8(options_.helperPath) +
                   " --pipename=" + utf8(pipeName_) + " (pid " + std::to_string(helper_->id()) +
                   (options_.elevate ? ", elevated)" : ")"));
    // Any local process can find the pipe names and connect first; only the
    // process we started may be the helper. Without its id there is nothing
    // to tell the two apart, so the session does not go on.
    if (helper_->id() == 0) {
      // This path returns without reaching finish(), so the helper is killed here.
      helper_->kill();
      return fail(ExitStatus::kHelperNotStarted,
                  "the system did not say which process the helper is; the pipes would "
                  "admit any process, so the session stops here");
    }
    // From here on the channel accepts only this process id as its peer.
    channel_.expectPeer(helper_->id());
    status = connect();
    if (status == ExitStatus::kOk)
      status = handshake();
    if (status == ExitStatus::kOk)
      status = runActions(actionTexts);
    // After a Fail answer the helper still serves: end the session politely.
    if (status == ExitStatus::kOk || status == ExitStatus::kActionFailed) {
      // A failed terminate replaces kOk. After kActionFailed, though, the action's status is kept
      // and the terminate result only reaches the observer.
      const ExitStatus ending = terminate();
      if (status == ExitStatus::kOk)
        status = ending;
    }
    // Every path on which the helper started with a nonzero id ends through finish, whatever the
    // status.
    return finish(status);
  }

 private:
  // texts receives one document per action, in the order of options_.actions. runActions indexes
  // both lists with the same i.
  ExitStatus buildActions(std::vector<std::wstring>& texts) {
    for (size_t i = 0; i < options_.actions.size(); ++i) {
      const std::wstring text = buildActionDocument(options_.actions[i]);
      if (text.empty()) {
        return fail(ExitStatus::kInternalError,
                    "action " + std::to_string(i + 1) + " could not be built");
      }
      // One byte is added to the UTF-8 length before the comparison, so a text of exactly
      // kMaxPayload bytes is already refused.
      const size_t bytes = utf8(text).size() + 1;
      if (bytes > kMaxPayload) {
        return fail(ExitStatus::kUsage,
                    "action " + std::to_string(i + 1) + " takes " + std::to_string(bytes) +
                        " bytes; the helper accepts at most " + std::to_string(kMaxPayload));
      }
      texts.push_back(text);
    }
    return ExitStatus::kOk;
  }

  ExitStatus createPipes() {
    // With a caller-given name there is one try, and a failure returns at once. With fresh names,
    // up to kPipeNameAttempts (3) different names are tried.
    for (int attempt = 0; attempt < kPipeNameAttempts; ++attempt) {
      const std::wstring name = options_.pipeName.empty() ? makePipeName() : options_.pipeName;
      const ClientResult result = channel_.create(name);
      if (result == ClientResult::kOk) {
        // pipeName_ is set only on success. run() later hands it to the launcher.
        pipeName_ = name;
        observer_.step("pipes created: " + utf8(pipePath(name, ClientPipe::kHelperReads)) +
                       " (client writes), " + utf8(pipePath(name, ClientPipe::kHelperWrites)) +
                       " (client reads)");
        return ExitStatus::kOk;
      }
      if (!options_.pipeName.empty()) {
        return fail(ExitStatus::kPipesNotCreated, "could not create the pipes named " + utf8(name) +
                                                      ": " + resultName(result) +
                                                      " (is the name taken?)");
      }
    }
    return fail(ExitStatus::kPipesNotCreated, "could not create a pair of pipes under " +
                                                  std::to_string(kPipeNameAttempts) +
                                                  " fresh names");
  }

  // The connect time counts from when the helper itself runs (under
  // pkexec, once the authorisation is over); until then the authorisation
  // has a limit of its own.
  ExitStatus connect() {
    // authorisation starts counting now. deadline is made only once the helper reports running, so
    // a long authorisation does not use up the connect time.
    Deadline authorisation(options_.authorisationTimeoutMs);
    std::unique_ptr<Deadline> deadline;
    for (;;) {
      if (!deadline && helper_->running())
        deadline = std::make_unique<Deadline>(options_.connectTimeoutMs);
      // Before deadline exists, the authorisation limit bounds the wait. Each poll then takes at
      // most 100 ms, e.g. a remaining 40 ms gives a 40 ms poll.
      const int wait = deadline ? deadline->remainingMs() : authorisation.remainingMs();
      const ClientResult result = channel_.waitForHelper(std::min(wait, kConnectPollMs));
      if (result == ClientResult::kOk)
        break;
      if (result != ClientResult::kTimedOut) {
        return fail(ExitStatus::kHelperNotConnected,
                    std::string("waiting for the helper to connect: ") + resultName(result));
      }
      uint32_t exitCode = 0;
      // A zero timeout only asks whether the helper has ended. If it has, elevationFailure decides
      // whether the exit code means the elevation failed.
      if (helper_->waitForExit(0, exitCode)) {
        const std::string elevation = helper_->elevationFailure(exitCode);
        if (!elevation.empty())
          return fail(ExitStatus::kHelperNotStarted, elevation);
        return fail(ExitStatus::kHelperNotConnected, "the helper ended with exit code " +
                                                         std::to_string(exitCode) +
                                                         " before it connected to the pipes");
      }
      // The limits are checked only after a poll timed out and the helper is still alive. The
      // connect limit applies once the helper runs, the authorisation limit only before that.
      if (deadline && deadline->remainingMs() == 0) {
        return fail(ExitStatus::kHelperNotConnected,
                    "the helper did not connect within " + milliseconds(options_.connectTimeoutMs));
      }
      if (!deadline && authorisation.remainingMs() == 0) {
        return fail(ExitStatus::kHelperNotStarted,
                    "the elevation of the helper was not over within " +
                        milliseconds(options_.authorisationTimeoutMs));
      }
    }
    observer_.connected(pipeName_, helper_->id());
    return ExitStatus::kOk;
  }

  // The order is fixed: read SYNC, send AUTH, then read AUTH_RESP. Any step that fails ends the
  // session with its own status.
  ExitStatus handshake() {
    ClientPacket packet;
    ClientResult result = channel_.readPacket(packet, options_.replyTimeoutMs);
    if (result != ClientResult::kOk) {
      return fail(ExitStatus::kNoSync,
                  result == ClientResult::kTimedOut
                      ? "no SYNC from the helper within " + milliseconds(options_.replyTimeoutMs)
                      : std::string("no SYNC from the helper: channel ") + resultName(result));
    }
    // The document reaches the observer before it is checked, so an unexpected message is still
    // shown whole.
    observer_.document(DocumentDirection::kReceived, packet.text);
    std::wstring msgId;
    // A document without a message id, or with any id other than kSyncId, ends the session as
    // kNoSync.
    if (!readMessageId(packet.text, msgId) || msgId != kSyncId) {
      return fail(ExitStatus::kNoSync,
                  "expected SYNC, the helper sent: " + utf8(compactXml(packet.text)));
    }
    observer_.step("SYNC received");

    // The token is computed from the current UTC time. An empty token means it could not be made.
    const std::wstring token = computeAuthToken(currentUtcTime());
    if (token.empty())
      return fail(ExitStatus::kInternalError, "the auth token could not be computed");
    const uint32_t pid = util::currentProcessId();
    const std::wstring auth = buildAuthDocument(token, pid);
    if (auth.empty())
      return fail(ExitStatus::kInternalError, "the AUTH message could not be built");
    // send() also passes the text to the observer once it has gone out.
    result = send(auth);
    if (result != ClientResult::kOk) {
      return fail(ExitStatus::kChannelBroken,
                  std::string("could not send AUTH: ") + resultName(result));
    }
    observer_.step("AUTH sent: token " + utf8(token) + ", pid " + std::to_string(pid));

    result = channel_.readPacket(packet, options_.replyTimeoutMs);
    if (result == ClientResult::kTimedOut) {
      return fail(ExitStatus::kNoAuthResponse,
                  "no AUTH_RESP from the helper within " + milliseconds(options_.replyTimeoutMs));
    }
    // A closed channel right after AUTH is reported as a refusal (kAuthRefused). A timeout or any
    // other channel result is reported as kNoAuthResponse.
    if (result == ClientResult::kClosed) {
      return fail(ExitStatus::kAuthRefused,
                  "the helper closed the channel instead of answering AUTH: it refused "
                  "the token or the message (its log says which)");
    }
    if (result != ClientResult::kOk) {
      return fail(ExitStatus::kNoAuthResponse,
                  std::string("no AUTH_RESP from the helper: channel ") + resultName(result));
    }
    observer_.document(DocumentDirection::kReceived, packet.text);
    AuthResponse response;
    if (!parseAuthResponse(packet.text, response)) {
      return fail(ExitStatus::kNoAuthResponse,
                  "expected AUTH_RESP, the helper sent: " + utf8(compactXml(packet.text)));
    }
    observer_.step("AUTH_RESP: eStatus=" + utf8(response.eStatus) +
                   " signStatus=" + utf8(response.signStatus));
    if (!response.clientTrusted()) {
      // The helper's log holds the cause; the same check here tells it to
      // whoever runs the client.
      const RefusalDiagnosis own = diagnoseOwnSignature();
      return fail(ExitStatus::kClientNotTrusted,
                  "the helper does not trust this client's program file " +
                      utf8(util::ownProgramPath()) +
                      " and has closed the channel; checked here: " + own.text);
    }
    return ExitStatus::kOk;
  }

  // texts[i] belongs to options_.actions[i]. The loop stops at the first failed send, read or
  // parse, or at the first answer that did not succeed.
  ExitStatus runActions(const std::vector<std::wstring>& texts) {
    for (size_t i = 0; i < texts.size(); ++i) {
      const RunAction& action = options_.actions[i];
      const std::string label = "action " + std::to_string(i + 1);
      observer_.step(label + ": " + describeAction(action));
      ClientResult result = send(texts[i]);
      if (result != ClientResult::kOk) {
        return fail(ExitStatus::kChannelBroken,
                    "could not send " + label + ": " + resultName(result));
      }
      // An action that waits for its program gets waitTimeoutMs (600000 by default) instead of
      // replyTimeoutMs (10000 by default).
      const int limit = action.wait ? options_.waitTimeoutMs : options_.replyTimeoutMs;
      ClientPacket packet;
      result = channel_.readPacket(packet, limit);
      if (result == ClientResult::kTimedOut) {
        return fail(ExitStatus::kNoActionAnswer,
                    "no answer to " + label + " within " + milliseconds(limit) +
                        (action.wait ? " (the helper waits for the program to end)" : ""));
      }
      if (result != ClientResult::kOk) {
        return fail(ExitStatus::kChannelBroken,
                    "no answer to " + label + ": channel " + resultName(result));
      }
      observer_.document(DocumentDirection::kReceived, packet.text);
      ActionOutput output;
      if (!parseActionOutput(packet.text, output)) {
        return fail(ExitStatus::kChannelBroken,
                    "the answer to " + label +
                        " is not an output document: " + utf8(compactXml(packet.text)));
      }
      // Each parsed answer is recorded before it is judged, so the report also holds the failing
      // one.
      report_.answers.push_back(output);
      if (output.succeeded()) {
        observer_.answered(i + 1, action, output, nullptr);
        continue;
      }
      // With an errCode the helper had passed its checks and the start
      // itself failed; without one it refused the program, and the same
      // checks run here tell why.
      if (output.hasErrCode) {
        // The start itself failed, so no local diagnosis is made. The observer gets the answer,
        // and the failure line gives the errCode with its system message.
        observer_.answered(i + 1, action, output, nullptr);
        return fail(
            ExitStatus::kActionFailed,
            label + " was answered " + utf8(output.result) +
                ": the program could not be started (system error " + utf8(output.errCode) +
                (errorMessageOf(output.errCode).empty() ? ""
                                                        : ": " + errorMessageOf(output.errCode)) +
                ")");
      }
      // Without an errCode, the launcher's checks are run here on the action's path. The diagnosis
      // goes to the observer together with the answer.
      const RefusalDiagnosis diagnosis = diagnoseRefusal(action.path);
      observer_.answered(i + 1, action, output, &diagnosis);
      // The failure line is reported first and the local diagnosis follows as a note. note() is
      // meant to explain the failure reported just before it.
      fail(ExitStatus::kActionFailed,
           label + " was answered " + utf8(output.result) +
               ": the helper refused it (program missing or not trusted, or the "
               "action document not understood; its log says which)");
      observer_.note(label + ": checked here: " + diagnosis.text);
      return ExitStatus::kActionFailed;
    }
    return ExitStatus::kOk;
  }

  // Sends the wire text that ends the channel. No answer is read for it.
  ExitStatus terminate() {
    const ClientResult result = send(wire::kTerminateChannelText);
    if (result != ClientResult::kOk) {
      return fail(ExitStatus::kChannelBroken,
                  std::string("could not send Terminate channel: ") + resultName(result));
    }
    observer_.step("Terminate channel sent");
    return ExitStatus::kOk;
  }

  // Closing the pipes ends a helper that is still reading them; one that
  // never connected is still looking for them and is stopped at once.
  ExitStatus finish(ExitStatus status) {
    // The pipes are closed first, so a helper still reading them sees the end.
    channel_.close();
    uint32_t exitCode = 0;
    // A helper that never connected is not waited for. If it has not already ended, it is killed
    // at once.
    if (status == ExitStatus::kHelperNotConnected) {
      if (!helper_->waitForExit(0, exitCode)) {
        helper_->kill();
        observer_.step("helper stopped");
      }
      return status;
    }
    // Otherwise the helper gets exitTimeoutMs to end, and its exit code is only reported.
    if (helper_->waitForExit(options_.exitTimeoutMs, exitCode)) {
      observer_.step("helper exited with code " + std::to_string(exitCode));
      return status;
    }
    helper_->kill();
    fail(ExitStatus::kHelperDidNotExit, "the helper did not end within " +
                                            milliseconds(options_.exitTimeoutMs) +
                                            " after the session; it was stopped");
    // A helper that had to be killed turns kOk into kHelperDidNotExit, but an earlier failure
    // status is kept.
    return status == ExitStatus::kOk ? ExitStatus::kHelperDidNotExit : status;
  }

  // Reports the failure to the observer and returns the status unchanged, so callers can write
  // return fail(...).
  ExitStatus fail(ExitStatus status, const std::string& message) {
    observer_.failed(status, message);
    return status;
  }

  // Every send uses the session packet type and tag, with replyTimeoutMs as its limit. Only a send
  // that succeeded is shown to the observer.
  ClientResult send(const std::wstring& text) {
    const ClientResult result = channel_.sendPacket(
        wire::kSessionPacketType, wire::kSessionPacketTag, text, options_.replyTimeoutMs);
    if (result == ClientResult::kOk)
      observer_.document(DocumentDirection::kSent, text);
    return result;
  }

  const SessionOptions& options_;
  SessionObserver& observer_;
  SessionReport& report_;
  // Declared before the helper so that a helper still running is ended
  // before its pipes go away.
  ClientChannel channel_;
  std::wstring pipeName_;
  // Null until the launcher returns a process. finish() uses it, and run() reaches finish() only
  // after a launch succeeded.
  std::unique_ptr<HelperProcess> helper_;
};

}  // namespace

// Each default observer method does nothing, so a subclass overrides only what it shows.
void SessionObserver::step(const std::string&) {}
void SessionObserver::document(DocumentDirection, const std::wstring&) {}
void SessionObserver::connected(const std::wstring&, uint32_t) {}
void SessionObserver::answered(size_t,
                               const RunAction&,
                               const ActionOutput&,
                               const RefusalDiagnosis*) {}
void SessionObserver::failed(ExitStatus, const std::string&) {}
void SessionObserver::note(const std::string&) {}

ExitStatus runSession(const SessionOptions& options,
                      const HelperLauncher& launcher,
                      SessionObserver& observer,
                      SessionReport* report) {
  SessionReport ownReport;
  // Without a report from the caller, the answers go to a local report that is dropped on return.
  SessionReport& answers = report != nullptr ? *report : ownReport;
  // The report is cleared first, so a reused report holds only this session's answers.
  answers = SessionReport();
  // The apartment object stays in scope until the session has run, since the XML layer needs COM
  // on this thread.
  ComApartment apartment;
  if (!apartment.ok()) {
    observer.failed(ExitStatus::kInternalError, "COM could not be set up for the XML layer");
    return ExitStatus::kInternalError;
  }
  // The session borrows options, observer and answers, all of which live until runSession returns.
  Session session(options, observer, answers);
  return session.run(launcher);
}

}  // namespace kestrel_client
