// `kestrel-client log`: prints the helper's log (UTF-16 LE, CR LF) as UTF-8
// lines, optionally only from a level up, with the rotated files first, and
// following the file as the helper appends to it and rotates it.
#ifndef KESTREL_CLIENT_LOGREAD_LOG_READER_H_
#define KESTREL_CLIENT_LOGREAD_LOG_READER_H_

#include <ostream>
#include <string>
#include <vector>

namespace kestrel_client {

// `args` are the words after "log". Returns 0 when done (with --follow:
// after Ctrl-C, or once a write to `out` fails), 2 on bad usage with a
// one-line reason on `err`, 1 when a file cannot be read, the reason on
// `err`. Lines go to `out`, each ended by "\n".
int runLogCommand(const std::vector<std::wstring>& args, std::ostream& out, std::ostream& err);

std::string logHelpText();

}  // namespace kestrel_client

#endif  // KESTREL_CLIENT_LOGREAD_LOG_READER_H_
