// Ends the test executable when a blocking step outlives its limit, so that
// a hang fails the run instead of stalling it: a launcher that waits for the
// wrong thing, or a channel that never wakes its reader.
//
// One watcher thread per object; the destructor stops it. When the limit
// passes first, the watcher prints what was running to stderr and ends the
// process with exit code 3, whatever the other threads are doing.
#ifndef KESTREL_TESTS_SUPPORT_WATCHDOG_H_
#define KESTREL_TESTS_SUPPORT_WATCHDOG_H_

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace testing_support {

// "Suite.Name" of the running test, or "test" outside one.
std::string currentTestName();

class Watchdog {
 public:
  // `what` names the step in the message; by default the running test.
  explicit Watchdog(std::chrono::seconds limit, std::string what = currentTestName());
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  void watch(std::chrono::seconds limit);

  const std::string what_;
  std::mutex lock_;
  std::condition_variable done_;
  bool finished_ = false;
  std::thread thread_;
};

}  // namespace testing_support

#endif  // KESTREL_TESTS_SUPPORT_WATCHDOG_H_
