// A wait of an action that the server's kill request cuts short.
//
//   if (!wait_unless_killed(clock, 20s, [] { return status.got_kill_from_server(); }))
//     return {.ok = false, .msg = "Got kill from server"};
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>

#include "common/clock.h"

namespace tavo::actions {

// How soon a kill request ends a wait; the status sender notices one only every few seconds
// anyway.
inline constexpr Millis kKillCheckInterval{250};

// Waits `duration` on the clock in short slices; false as soon as `killed` says so.
inline bool wait_unless_killed(Clock& clock, Millis duration, const std::function<bool()>& killed) {
  MonoTime until = clock.steady_now() + duration;
  while (!(killed && killed())) {
    auto left = std::chrono::duration_cast<Millis>(until - clock.steady_now());
    if (left.count() <= 0) return true;
    clock.sleep_for(std::min(left, kKillCheckInterval));
  }
  return false;
}

}  // namespace tavo::actions
