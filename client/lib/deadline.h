// A point in time that a client operation must not wait beyond.
#ifndef KESTREL_CLIENT_LIB_DEADLINE_H_
#define KESTREL_CLIENT_LIB_DEADLINE_H_

#include <algorithm>
#include <chrono>

namespace kestrel_client {

class Deadline {
 public:
  explicit Deadline(int timeoutMs)
      : end_(std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0))) {
  }

  // Milliseconds left, rounded up so a wait never ends early; 0 once passed.
  int remainingMs() const {
    auto left = end_ - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero())
      return 0;
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
  }

 private:
  std::chrono::steady_clock::time_point end_;
};

}  // namespace kestrel_client

#endif  // KESTREL_CLIENT_LIB_DEADLINE_H_
