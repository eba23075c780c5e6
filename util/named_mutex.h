// A mutex shared by every process of the machine (of the logon session on
// Windows) that opens the same name. On Linux it is an exclusive flock on a
// lock file named after the mutex in one fixed folder, plus an in-process
// lock for threads that share one NamedMutex. The kernel drops a dead
// holder's lock, so there is no abandoned state on Linux.
#ifndef KESTREL_UTIL_NAMED_MUTEX_H_
#define KESTREL_UTIL_NAMED_MUTEX_H_

#include <memory>
#include <string>

namespace util {

class NamedMutex {
 public:
  NamedMutex();
  ~NamedMutex();
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  bool valid() const;
  // Waits without time limit. True when this thread now owns the mutex
  // (WAIT_OBJECT_0); an abandoned mutex or a failed wait gives false.
  bool wait();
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
