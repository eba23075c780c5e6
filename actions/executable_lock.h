// Holds the program file the helper is asked to start, from before its
// signature check until it has been started, so that the file checked is the
// file started. The helper runs elevated and the client names the file,
// which usually sits in a folder the user can write to: going by the name
// twice would let the user swap the file once it has passed the check.
//
// Windows: the file stays open with read sharing only, so while the lock is
// held nobody can open it for writing, delete it or rename it, and the image
// CreateProcessW maps by name is the held file. Linux: the lock owns an open,
// close-on-exec descriptor of the file; the check reads the bytes through it
// and the program is started from it, so what happens to the name
// afterwards no longer matters. A script ("#!") is copied into a sealed
// memory file, which file() then gives: the check reads the copy and the
// interpreter runs it, so its owner can no longer change what runs.
//
// Move-only; released on destruction or by release(). Any thread.
#ifndef KESTREL_ACTIONS_EXECUTABLE_LOCK_H_
#define KESTREL_ACTIONS_EXECUTABLE_LOCK_H_

#include <cstdint>
#include <memory>
#include <string>

#include "trust/code_signature.h"

class ExecutableLock {
 public:
  ExecutableLock();
  ~ExecutableLock();
  ExecutableLock(ExecutableLock&& other) noexcept;
  ExecutableLock& operator=(ExecutableLock&& other) noexcept;
  ExecutableLock(const ExecutableLock&) = delete;
  ExecutableLock& operator=(const ExecutableLock&) = delete;

  bool held() const;
  // The held file, owned by the lock: valid until release. Meaningless when
  // nothing is held.
  OpenFileRef file() const;
  // Why lockExecutableForLaunch holds nothing: the system's error code
  // (errno, GetLastError). 0 for a lock that held the file.
  uint32_t error() const { return error_; }
  // The same, sorted for the log.
  enum class Refusal {
    kNone,
    kMissing,
    kNotRegularFile,
    kOther,
    // Linux: on a file system that can change a file's bytes behind the
    // descriptor held (overlay, FUSE, a network file system).
    kFileSystem,
    // Linux: a script larger than the copy that would be run.
    kTooLarge,
    // Linux: a script whose interpreter someone other than root could change.
    kInterpreter,
  };
  Refusal refusal() const { return refusal_; }
  // What the refusal is about, for the log: the file system's name, the
  // interpreter and why it is refused; with kOther, the whole cause when
  // there is one (Windows: a path form or a drive that is refused). Empty
  // for the others.
  const std::wstring& detail() const { return detail_; }
  void release();

  struct State;  // per platform

 private:
  friend ExecutableLock lockExecutableForLaunch(const std::wstring& path);
  std::unique_ptr<State> state_;
  uint32_t error_ = 0;
  Refusal refusal_ = Refusal::kNone;
  std::wstring detail_;
};

// Opens the file for reading and holds it. An empty lock, with error() set,
// when the file cannot be held: missing, a folder, a FIFO or a device (these
// give EACCES, ERROR_ACCESS_DENIED, as starting them would), or, on Windows,
// open elsewhere for writing or being replaced at that moment. On Linux
// also: open elsewhere for writing (ETXTBSY), a path through a /proc magic
// link (ELOOP), a file system not on the allow-list, a script whose
// interpreter is not root's alone (both EACCES) or larger than
// kMaxScriptBytes (EFBIG). The caller must then neither check nor start
// the file. Never blocks.
ExecutableLock lockExecutableForLaunch(const std::wstring& path);

#endif  // KESTREL_ACTIONS_EXECUTABLE_LOCK_H_
