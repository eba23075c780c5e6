// What the actions test needs from the platform, and the expectations that
// differ between the targets on purpose.
#ifndef KESTREL_ACTIONS_ACTIONS_TEST_PLATFORM_H_
#define KESTREL_ACTIONS_ACTIONS_TEST_PLATFORM_H_

#include <cstdint>
#include <string>
#include <vector>

#include "trust/code_signature.h"

namespace actions_test {

// Whether the file can be opened for writing now, without waiting; nothing
// is written.
bool canOpenForWriting(const std::wstring& path);

// A file kept open for writing, shared for reading and writing, as an
// editor or a download in progress would hold it.
class WritingFile {
 public:
  explicit WritingFile(const std::wstring& path);
  ~WritingFile();
  WritingFile(const WritingFile&) = delete;
  WritingFile& operator=(const WritingFile&) = delete;
  bool valid() const;

 private:
  intptr_t value_;
};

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

// Renames from to `to`, replacing a file there: rename(), MoveFileExW with
// MOVEFILE_REPLACE_EXISTING.
bool moveFile(const std::wstring& from, const std::wstring& to);

// The bytes of an open file, read from its start.
std::string readOpenFile(OpenFileRef file);

// A pipe in the file system that nobody writes to, which a blocking open for
// reading would wait on for ever: a FIFO (Linux), a named pipe instance
// waiting for its client (Windows). Removed with the object.
class WaitingPipe {
 public:
  explicit WaitingPipe(const std::wstring& folder);
  ~WaitingPipe();
  WaitingPipe(const WaitingPipe&) = delete;
  WaitingPipe& operator=(const WaitingPipe&) = delete;

  bool valid() const;
  const std::wstring& path() const { return path_; }

 private:
  std::wstring path_;
  intptr_t server_;  // Windows: the pipe's server end; Linux: 0 once made
};

// The files of the attack on a launch that swapProgramsUntilStopped makes.
struct SwapFiles {
  std::wstring target;        // holds the signed program at the start
  std::wstring spare;         // Linux: holds the unsigned one; Windows: staging
  std::wstring signedCopy;    // Windows: the signed program to copy from
  std::wstring unsignedCopy;  // Windows: the unsigned program to copy from
  std::wstring stop;          // its appearance ends the attack
  std::wstring ready;         // appears after the first swap
};

// Until files.stop exists, puts the unsigned and the signed program at
// files.target in turn, as the user who owns the folder could, each change
// atomic so that the name never goes missing: renameat2 with RENAME_EXCHANGE
// of target and spare (Linux); a fresh copy moved over target with
// MoveFileExW and MOVEFILE_REPLACE_EXISTING (Windows), which fails while
// anyone holds target without delete sharing. Returns the number of changes.
uint64_t swapProgramsUntilStopped(const SwapFiles& files);

// Whether lockExecutableForLaunch also keeps others from opening the held
// file for writing, renaming it or replacing it (Windows, through sharing
// modes). Linux cannot; there the lock holds the file itself, so the name
// no longer matters.
extern const bool kLockKeepsNameBound;
// Whether a file name may hold a double quote (Linux, not Windows).
extern const bool kNamesMayHoldQuotes;
// Whether a signed "#!/bin/sh" script is a program the helper starts (Linux).
// Windows has no such programs, and no signature for a text file.
extern const bool kSignedScriptRuns;
// A device a start must refuse: /dev/zero, which reads without end; NUL.
extern const wchar_t kDevicePath[];
// ExecutableLock::error() for a file open for writing elsewhere: ETXTBSY
// (it cannot be leased), ERROR_SHARING_VIOLATION.
extern const uint32_t kInUseError;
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
// errorCode for an empty path: the file cannot be opened to hold it
// (ENOENT); Windows refuses it as a path form first (ERROR_BAD_PATHNAME).
// Never 0: a failure always carries a code.
extern const uint32_t kEmptyPathError;

}  // namespace actions_test

#endif  // KESTREL_ACTIONS_ACTIONS_TEST_PLATFORM_H_
