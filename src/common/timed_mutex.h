// A mutex whose lock can give up after a time limit.
//
// Same use as std::timed_mutex (it works with std::unique_lock and try_lock_for), but built on
// std::mutex and a condition variable: libstdc++'s timed_mutex waits in pthread_mutex_clocklock,
// which g++ 12's ThreadSanitizer does not see, so every unlock after a timed lock was reported
// as the unlock of an unlocked mutex.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tavo {

class TimedMutex {
 public:
  void lock() {
    std::unique_lock guard(mu_);
    cv_.wait(guard, [this] { return !locked_; });
    locked_ = true;
  }
  bool try_lock() {
    std::lock_guard guard(mu_);
    if (locked_) return false;
    locked_ = true;
    return true;
  }
  template <class Rep, class Period>
  bool try_lock_for(const std::chrono::duration<Rep, Period>& limit) {
    std::unique_lock guard(mu_);
    if (!cv_.wait_for(guard, limit, [this] { return !locked_; })) return false;
    locked_ = true;
    return true;
  }
  void unlock() {
    {
      std::lock_guard guard(mu_);
      locked_ = false;
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool locked_ = false;
};

}  // namespace tavo
