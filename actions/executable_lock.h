// Keeps a program file from being swapped between its signature check and
// its start. The helper runs elevated and the client names the file, which
// usually sits in a folder the user can write to: without the lock, the
// user could replace the file once it has passed the check.
//
// Windows: the file stays open with read sharing only, so while the lock is
// held nobody can open it for writing, delete it or rename it; starting it,
// which only reads it, still works. Linux: no file is held yet (the lock is
// always empty), so this window is not closed there.
//
// Move-only; released on destruction or by release(). Any thread.
#ifndef KESTREL_ACTIONS_EXECUTABLE_LOCK_H_
#define KESTREL_ACTIONS_EXECUTABLE_LOCK_H_

#include <memory>
#include <string>

class ExecutableLock {
 public:
  ExecutableLock();
  ~ExecutableLock();
  ExecutableLock(ExecutableLock&& other) noexcept;
  ExecutableLock& operator=(ExecutableLock&& other) noexcept;
  ExecutableLock(const ExecutableLock&) = delete;
  ExecutableLock& operator=(const ExecutableLock&) = delete;

  bool held() const;
  void release();

  struct State;  // per platform

 private:
  friend ExecutableLock lockExecutableForLaunch(const std::wstring& path);
  std::unique_ptr<State> state_;
};

// An empty lock when the file cannot be held (missing, a folder, already
// open for writing elsewhere): the caller goes on, and the signature check
// decides about such a file.
ExecutableLock lockExecutableForLaunch(const std::wstring& path);

#endif  // KESTREL_ACTIONS_EXECUTABLE_LOCK_H_
