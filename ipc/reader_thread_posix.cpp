/*
 * Holds the reader thread in a std::thread. start refuses while that thread is still joinable, and
 * join, which the destructor also runs, makes it unjoinable again.
 */
#include "ipc/reader_thread.h"

#include <system_error>
#include <thread>

namespace ipc {

struct ReaderThread::Native {
  std::thread thread;
};

ReaderThread::ReaderThread() : native_(std::make_unique<Native>()) {}

ReaderThread::~ReaderThread() {
  join();
}

bool ReaderThread::start(std::function<void()> body) {
  if (exists())
    return false;
  try {
    // A thread the system cannot create throws std::system_error, which start reports as false.
    native_->thread = std::thread(std::move(body));
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

bool ReaderThread::exists() const {
  return native_->thread.joinable();
}

void ReaderThread::join() {
  if (native_->thread.joinable())
    native_->thread.join();
}

}  // namespace ipc
