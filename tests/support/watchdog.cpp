/*
 * Runs one watcher thread per Watchdog. The constructor starts it waiting on done_ for the limit,
 * and the destructor sets finished_ under lock_, wakes the thread and joins it before the members
 * go away.
 */
#include "tests/support/watchdog.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace testing_support {

std::string currentTestName() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return info ? std::string(info->test_suite_name()) + "." + info->name() : "test";
}

Watchdog::Watchdog(std::chrono::seconds limit, std::string what)
    : what_(std::move(what)), thread_([this, limit] { watch(limit); }) {}

Watchdog::~Watchdog() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    finished_ = true;
  }
  done_.notify_all();
  thread_.join();
}

void Watchdog::watch(std::chrono::seconds limit) {
  std::unique_lock<std::mutex> guard(lock_);
  if (!done_.wait_for(guard, limit, [this] { return finished_; })) {
    std::fprintf(stderr, "%s: still running after %lld s, giving up\n", what_.c_str(),
                 static_cast<long long>(limit.count()));
    std::fflush(stderr);
    // _Exit skips destructors and exit handlers, so threads stuck elsewhere cannot hold up the
    // end; stderr is flushed by hand just before.
    std::_Exit(3);
  }
}

}  // namespace testing_support
