// What the actions test needs from the platform, and the expectations that
// differ between the targets on purpose.
#ifndef KESTREL_ACTIONS_ACTIONS_TEST_PLATFORM_H_
#define KESTREL_ACTIONS_ACTIONS_TEST_PLATFORM_H_

#include <cstdint>
#include <string>
#include <vector>

namespace actions_test {

// Whether the file can be opened for writing now; nothing is written.
bool canOpenForWriting(const std::wstring& path);

// True once nothing of the process is left. Linux: /proc/PID is gone (a
// zombie keeps it). Windows: the id can no longer be opened (the process
// object lasts until its last handle is closed).
bool processGone(uint32_t pid);

// Ends a running process from outside: SIGTERM on Linux, TerminateProcess
// on Windows.
bool endProcess(uint32_t pid);

// While it lives, the process ignores, and the calling thread blocks, the
// signal endProcess sends (Linux), as a helper might for itself; a program
// it starts must not inherit either. Nothing on Windows.
class ScopedEndSignalShield {
 public:
  ScopedEndSignalShield();
  ~ScopedEndSignalShield();
  ScopedEndSignalShield(const ScopedEndSignalShield&) = delete;
  ScopedEndSignalShield& operator=(const ScopedEndSignalShield&) = delete;

 private:
  struct Saved;
  Saved* saved_;
};

// A file held open the way a careless start would hand it on to a child: a
// descriptor without close-on-exec (Linux), an inheritable handle
// (Windows). A child that inherited it holds it under the same number.
class InheritableFile {
 public:
  explicit InheritableFile(const std::wstring& path);
  ~InheritableFile();
  InheritableFile(const InheritableFile&) = delete;
  InheritableFile& operator=(const InheritableFile&) = delete;

  bool valid() const;
  uint64_t number() const { return static_cast<uint64_t>(value_); }

 private:
  intptr_t value_;
};

// Whether process pid holds the file at path under the descriptor or handle
// number given.
bool processHoldsFile(uint32_t pid, uint64_t number, const std::wstring& path);

// CommandLineToArgvW's split of line; false where the platform has no such
// call (Linux).
bool systemSplitCommandLine(const std::wstring& line, std::vector<std::wstring>& args);

// Whether lockExecutableForLaunch holds the file.
extern const bool kLockHoldsFile;
extern const bool kHasSystemSplitter;
// retCode of a program that ends with exit(-1): the full 32 bits on Windows,
// the low 8 on Linux.
extern const int32_t kExitMinusOneCode;
// retCode of a program ended by endProcess: 128 + SIGTERM on Linux, the
// termination code read as signed on Windows.
extern const int32_t kEndedFromOutsideCode;
// errCode for a signed file that is not a program (ENOEXEC,
// ERROR_BAD_EXE_FORMAT).
extern const uint32_t kNotAProgramError;
// errorCode when the path has no folder to run in (errno has none to give:
// ENOENT; GetLastError is cleared first: 0).
extern const uint32_t kNoFolderError;

}  // namespace actions_test

#endif  // KESTREL_ACTIONS_ACTIONS_TEST_PLATFORM_H_
