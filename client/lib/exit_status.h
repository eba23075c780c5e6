// How a session ends: the exit status of kestrel-client and of the SDK's
// runActions. kExitStatuses is the one list of them, with the word and the
// line that say what each means.
#ifndef KESTREL_CLIENT_LIB_EXIT_STATUS_H_
#define KESTREL_CLIENT_LIB_EXIT_STATUS_H_

#include <cstddef>

namespace kestrel_client {

// The first failure decides; later steps only clean up.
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

struct ExitStatusEntry {
  ExitStatus status;
  const char* name;         // one word, for --json: "ok", "internalError", ...
  const char* description;  // one line, for the help text and the SDK
};

// Every status, in the order of its value (entry i holds the status i).
constexpr ExitStatusEntry kExitStatuses[] = {
    {ExitStatus::kOk, "ok", "the session ran and every action was answered Success"},
    {ExitStatus::kInternalError, "internalError",
     "internal error: the XML layer or the auth token could not be set up"},
    {ExitStatus::kUsage, "usage", "bad usage, or an action too long to send"},
    {ExitStatus::kPipesNotCreated, "pipesNotCreated", "the pipes could not be created"},
    {ExitStatus::kHelperNotStarted, "helperNotStarted", "the helper could not be started"},
    {ExitStatus::kHelperNotConnected, "helperNotConnected",
     "the helper did not connect to the pipes in time, or ended before it did"},
    {ExitStatus::kNoSync, "noSync",
     "no SYNC from the helper in time, or another message came first"},
    {ExitStatus::kNoAuthResponse, "noAuthResponse",
     "no AUTH_RESP from the helper in time, or another message came"},
    {ExitStatus::kAuthRefused, "authRefused",
     "the helper closed the channel instead of answering AUTH (token or "
     "message refused)"},
    {ExitStatus::kClientNotTrusted, "clientNotTrusted",
     "AUTH_RESP with signStatus false: the helper does not trust this client's "
     "program"},
    {ExitStatus::kActionFailed, "actionFailed",
     "an action was answered Fail (with errCode when the start itself failed)"},
    {ExitStatus::kChannelBroken, "channelBroken",
     "the channel broke: a send failed, the helper closed it, or sent an "
     "unreadable answer"},
    {ExitStatus::kNoActionAnswer, "noActionAnswer", "an action was not answered in time"},
    {ExitStatus::kHelperDidNotExit, "helperDidNotExit",
     "the helper did not end in time after the session and was stopped"},
};
constexpr size_t kExitStatusCount = sizeof(kExitStatuses) / sizeof(kExitStatuses[0]);

// The entry of a status value; nullptr for a value that is none.
const ExitStatusEntry* findExitStatus(int value);
// One line saying what the status means.
const char* describeExitStatus(ExitStatus status);
// The status as one word, for --json.
const char* exitStatusName(ExitStatus status);

}  // namespace kestrel_client

#endif  // KESTREL_CLIENT_LIB_EXIT_STATUS_H_
