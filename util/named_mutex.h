// A mutex shared by the processes that open the same name: on Windows a
// named mutex in the logon session's namespace; on Linux an exclusive flock
// on a lock file named after the mutex, in a folder that only the calling
// user can write, plus an in-process lock for threads that share one
// NamedMutex. So on Linux only processes of the same effective user share a
// mutex, and no other user can hold it, replace its file or plant something
// in its place. The kernel drops a dead holder's lock, so there is no
// abandoned state on Linux.
#ifndef KESTREL_UTIL_NAMED_MUTEX_H_
#define KESTREL_UTIL_NAMED_MUTEX_H_

#include <chrono>
#include <memory>
#include <string>

namespace util {

class NamedMutex {
 public:
  enum class WaitResult {
    kAcquired,  // this thread owns the mutex now; release() gives it back
    kTimedOut,  // another holder kept it for the whole wait
    kFailed,    // no mutex, or the wait itself failed
  };

  NamedMutex();
  ~NamedMutex();
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  bool valid() const;
  // Waits without time limit. True when this thread now owns the mutex
  // (WAIT_OBJECT_0); an abandoned mutex or a failed wait gives false. Only
  // for callers that trust every other holder: one that never lets go
  // stalls the caller for ever.
  bool wait();
  // Waits at most `timeout`; zero only tries. On Windows an abandoned mutex
  // counts as acquired: its holder died and the wait granted ownership.
  WaitResult waitFor(std::chrono::milliseconds timeout);
  void release();
  void close();

  struct State;

 private:
  friend bool openNamedMutex(const std::wstring& name, NamedMutex& slot);
  std::unique_ptr<State> state_;
};

// Fills an empty slot with a handle to the mutex of that name, creating it
// when needed. A slot that already holds one is left alone (true).
bool openNamedMutex(const std::wstring& name, NamedMutex& slot);

}  // namespace util

#endif  // KESTREL_UTIL_NAMED_MUTEX_H_
