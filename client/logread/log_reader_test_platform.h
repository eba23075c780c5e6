// What the log reader's test does differently per platform.
#ifndef KESTREL_CLIENT_LOGREAD_LOG_READER_TEST_PLATFORM_H_
#define KESTREL_CLIENT_LOGREAD_LOG_READER_TEST_PLATFORM_H_

#include <string>

namespace log_reader_test {

// Whether a test can send this process alone the interrupt that Ctrl-C
// sends. Not on Windows: the console event reaches every process attached
// to the console, the test runner too.
bool canInterruptThisProcess();
// Sends it; false when it could not be sent.
bool interruptThisProcess();

// Points this process's standard output (the C runtime's, which
// std::cout writes through) at a new file, opened as a program's standard
// output is: in text mode on Windows.
bool redirectStandardOutput(const std::wstring& path);

// What another local user could leave where the log is looked for. Each
// returns true when the thing now exists as asked; where the platform (or
// this process) cannot stage it, false.
// Another, unprivileged user becomes the owner (Linux, as root only).
bool giveToAnotherUser(const std::wstring& path);
// A second name for an existing file.
bool plantHardLink(const std::wstring& link, const std::wstring& target);
// A symbolic link (Linux only: Wine keeps none of its own).
bool plantFileLink(const std::wstring& link, const std::wstring& target);

}  // namespace log_reader_test

#endif  // KESTREL_CLIENT_LOGREAD_LOG_READER_TEST_PLATFORM_H_
