// The one source of "now" and of every wait in the agent.
//
// Production code takes a Clock& (usually tavo::real_clock()); tests pass a FakeClock
// whose sleeps return at once and advance virtual time, so back-offs, time-outs, TTLs
// and schedules are tested without waiting.
//
//   void backoff(Clock& clock) { clock.sleep_for(std::chrono::seconds(600)); }
//   FakeClock fake; backoff(fake); EXPECT_EQ(fake.sleeps().back(), 600s);
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

namespace tavo {

using Millis = std::chrono::milliseconds;
using Seconds = std::chrono::seconds;
using WallTime = std::chrono::system_clock::time_point;
using MonoTime = std::chrono::steady_clock::time_point;

// Something a clock can wait on: an event that may be set by another thread or process.
class Waitable {
 public:
  virtual ~Waitable() = default;
  virtual bool is_set() const = 0;
  // Blocks in real time until set or until the timeout passes; true when set.
  virtual bool wait_real(Millis timeout) = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime now() const = 0;
  virtual MonoTime steady_now() const = 0;
  virtual void sleep_for(Millis duration) = 0;
  // Waits until `event` is set or `timeout` passes; true when the event ended the wait.
  virtual bool wait_for(Waitable& event, Millis timeout) = 0;
};

class RealClock final : public Clock {
 public:
  WallTime now() const override { return std::chrono::system_clock::now(); }
  MonoTime steady_now() const override { return std::chrono::steady_clock::now(); }
  void sleep_for(Millis duration) override;
  bool wait_for(Waitable& event, Millis timeout) override { return event.wait_real(timeout); }
};

Clock& real_clock();

// Virtual time for tests. Every sleep or wait is recorded and advances time at once.
// `on_advance` runs before each advance, so a test can set an event "during" a wait.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(WallTime start = WallTime(std::chrono::hours(24 * 365 * 50)));

  WallTime now() const override;
  MonoTime steady_now() const override;
  void sleep_for(Millis duration) override;
  bool wait_for(Waitable& event, Millis timeout) override;

  void advance(Millis duration);
  std::vector<Millis> sleeps() const;  // every sleep and wait, in order
  void clear_sleeps();

  std::function<void(Millis)> on_advance;

 private:
  mutable std::mutex mu_;
  WallTime wall_;
  MonoTime mono_;
  std::vector<Millis> sleeps_;
};

}  // namespace tavo
