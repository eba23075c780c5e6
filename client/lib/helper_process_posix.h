// Linux only: where a client that runs as root may start a helper from.
// No state; any thread.
#ifndef KESTREL_CLIENT_LIB_HELPER_PROCESS_POSIX_H_
#define KESTREL_CLIENT_LIB_HELPER_PROCESS_POSIX_H_

#include <string>

namespace kestrel_client {

// True when the helper may be started from this process: always for a user
// other than root; for root, when util::walkSafePath finds the file and
// everything on its way root's and not writable by group or others (a
// sticky folder may be). safePath is the path to start (for root, the path
// walked, links resolved); error says why not.
bool checkHelperPlace(const std::string& helper, std::string& safePath, std::string& error);

}  // namespace kestrel_client

#endif  // KESTREL_CLIENT_LIB_HELPER_PROCESS_POSIX_H_
