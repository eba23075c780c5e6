// Getting a session ready: where the helper is when none is named, and which
// arguments will not reach their program as written. No state; callable
// from any thread.
#ifndef KESTREL_CLIENT_LIB_CLIENT_SETUP_H_
#define KESTREL_CLIENT_LIB_CLIENT_SETUP_H_

#include <string>
#include <vector>

#include "client/lib/client_session.h"

namespace kestrel_client {

// Warnings about arguments that will not reach the program as written: the
// helper puts them on a command line unquoted.
std::vector<std::string> argumentWarnings(const std::vector<RunAction>& actions);

// The helper to start when none is named: the first of kDefaultHelperPlaces
// under clientFolder that holds a file, else the first of them.
std::wstring defaultHelperPath(const std::wstring& clientFolder);

// The helper to start when none is named, as kestrel-client and the SDK
// find it: defaultHelperPath of the folder of this process's program.
// Empty when that folder cannot be told.
std::wstring installedHelperPath();

}  // namespace kestrel_client

#endif  // KESTREL_CLIENT_LIB_CLIENT_SETUP_H_
