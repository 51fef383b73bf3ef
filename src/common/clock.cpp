/*
 * Provides a real clock that blocks the thread and a fake one that never does: its sleeps are
 * recorded and move wall and steady time forward together, under one mutex.
 */
#include "common/clock.h"

#include <thread>

namespace tavo {

void RealClock::sleep_for(Millis duration) { std::this_thread::sleep_for(duration); }

Clock& real_clock() {
  static RealClock clock;
  return clock;
}

FakeClock::FakeClock(WallTime start) : wall_(start), mono_(MonoTime(std::chrono::hours(1))) {}

WallTime FakeClock::now() const {
  std::lock_guard lock(mu_);
  return wall_;
}

MonoTime FakeClock::steady_now() const {
  std::lock_guard lock(mu_);
  return mono_;
}

void FakeClock::advance(Millis duration) {
  std::lock_guard lock(mu_);
  wall_ += duration;
  mono_ += duration;
}

void FakeClock::sleep_for(Millis duration) {
  // Called without the lock and before time moves, so the callback may use this clock and sees the
  // old time.
  if (on_advance) on_advance(duration);
  {
    std::lock_guard lock(mu_);
    sleeps_.push_back(duration);
  }
  advance(duration);
}

bool FakeClock::wait_for(Waitable& event, Millis timeout) {
  if (event.is_set()) {
    std::lock_guard lock(mu_);
    sleeps_.push_back(Millis(0));
    return true;
  }
  // The whole timeout passes even if on_advance sets the event meanwhile.
  sleep_for(timeout);
  return event.is_set();
}

std::vector<Millis> FakeClock::sleeps() const {
  std::lock_guard lock(mu_);
  return sleeps_;
}

void FakeClock::clear_sleeps() {
  std::lock_guard lock(mu_);
  sleeps_.clear();
}

}  // namespace tavo
