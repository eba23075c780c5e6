// The channel's reader thread: started once, waited for once. Owned and used
// by one thread (the one that runs Connect and the closing operations).
#ifndef KESTREL_IPC_READER_THREAD_H_
#define KESTREL_IPC_READER_THREAD_H_

#include <functional>
#include <memory>

namespace ipc {

class ReaderThread {
 public:
  ReaderThread();
  // Waits for a thread still running, like join.
  ~ReaderThread();
  ReaderThread(const ReaderThread&) = delete;
  ReaderThread& operator=(const ReaderThread&) = delete;

  // Starts `body` on a new thread with the default stack size. False when
  // the system refuses or a thread is already held.
  bool start(std::function<void()> body);
  // True from a successful start until join.
  bool exists() const;
  // Waits without time limit for the thread to end and lets go of it.
  void join();

  struct Native;

 private:
  std::unique_ptr<Native> native_;
};

}  // namespace ipc

#endif  // KESTREL_IPC_READER_THREAD_H_
