// Splits a command line into arguments the way CommandLineToArgvW does, so
// that a program the Linux build starts receives the same argument vector a
// Windows program would get from the same line. Portable; no state.
#ifndef KESTREL_ACTIONS_COMMAND_LINE_H_
#define KESTREL_ACTIONS_COMMAND_LINE_H_

#include <string>
#include <vector>

// The first argument is the program name: when the line starts with a quote
// it runs to the next quote, backslashes and blanks included; otherwise it
// runs to the first blank or tab. After it, blanks and tabs separate
// arguments; a run of backslashes before a quote is halved, and an odd one
// turns the quote into a literal character; other backslashes are literal;
// quotes group blanks, and inside a quoted run every third consecutive quote
// is a literal quote that ends the run (the rule shell32 has kept, which the
// C runtime dropped in 2008). An empty line gives no arguments (where
// CommandLineToArgvW would report the calling program).
std::vector<std::wstring> splitWindowsCommandLine(const std::wstring& commandLine);

#endif  // KESTREL_ACTIONS_COMMAND_LINE_H_
