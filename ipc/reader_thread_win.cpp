/*
 * Runs the reader thread with CreateThread and passes Native itself as the argument, so threadProc
 * can call the stored body. A valid thread handle marks a running thread until join waits for it
 * and closes it.
 */
#include "ipc/reader_thread.h"

#include "util/scoped_handle_win.h"

namespace ipc {

struct ReaderThread::Native {
  util::ScopedKernelHandle thread;
  std::function<void()> body;
};

namespace {

DWORD WINAPI threadProc(LPVOID parameter) {
  static_cast<ReaderThread::Native*>(parameter)->body();
  return 0;
}

}  // namespace

ReaderThread::ReaderThread() : native_(std::make_unique<Native>()) {}

ReaderThread::~ReaderThread() {
  join();
}

bool ReaderThread::start(std::function<void()> body) {
  if (exists())
    return false;
  // The body lives in Native, which outlives the thread: join comes first.
  native_->body = std::move(body);
  native_->thread.reset(CreateThread(nullptr, 0, threadProc, native_.get(), 0, nullptr));
  // When CreateThread fails, the handle stays invalid, so start returns false and exists stays
  // false. The stored body is then replaced by the next start.
  return native_->thread.valid();
}

bool ReaderThread::exists() const {
  return native_->thread.valid();
}

void ReaderThread::join() {
  if (!native_->thread.valid())
    return;
  WaitForSingleObject(native_->thread.get(), INFINITE);
  native_->thread.reset();
  native_->body = nullptr;
}

}  // namespace ipc
