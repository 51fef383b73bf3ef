/*
 * Checks two decisions around the wake-up connection: how long reconnect_loop waits after a
 * connection ends, and what a received text makes the service do. The wait depends on how long the
 * connection lasted, so both connections and waits run on a fake clock.
 */
#include "background/wakeup.h"

#include <gtest/gtest.h>

#include <vector>

namespace tavo::background {
namespace {

using std::chrono::minutes;

// Each connection lasts the given time on the fake clock; the waits are what the loop slept.
std::vector<Millis> waits_after(const std::vector<Millis>& durations) {
  FakeClock clock;
  size_t next = 0;
  // The condition turns false once the last duration is used, yet the expected lists hold one wait
  // per connection, so the loop still waits before it stops.
  reconnect_loop(
      clock, [&] { clock.advance(durations[next++]); },
      [&] { return next < durations.size(); });
  return clock.sleeps();
}

TEST(ReconnectLoopTest, ShortConnectionsBackOffAlongTheListAndStayAtItsEnd) {
  std::vector<Millis> durations(7, Seconds(1));
  EXPECT_EQ(waits_after(durations),
            (std::vector<Millis>{Seconds(10), Seconds(30), Seconds(60), Seconds(60), Seconds(300),
                                 Seconds(300), Seconds(300)}));
}

TEST(ReconnectLoopTest, ALongConnectionWaitsFiveSecondsAndStartsTheListAgain) {
  // One minute is the border: 59 s still counts as short and takes the next wait, 30 s, while
  // exactly 60 s counts as long and gives 5 s.
  EXPECT_EQ(waits_after({Seconds(1), Seconds(1), minutes(2), Seconds(20), Seconds(59),
                         Seconds(60)}),
            (std::vector<Millis>{Seconds(10), Seconds(30), Seconds(5), Seconds(10), Seconds(30),
                                 Seconds(5)}));
}

TEST(WakeupTextTest, OnlyTheExactWordsWakeTheService) {
  struct Case {
    std::string text;
    WakeupAnswer answer;
  };
  for (const Case& c : std::vector<Case>{
           {"instantWakeup", WakeupAnswer::kWakeAndListen},
           {"InstantWakeup", WakeupAnswer::kIgnore},
           {" instantWakeup", WakeupAnswer::kIgnore},
           {"instantWakeup ", WakeupAnswer::kIgnore},
           {"", WakeupAnswer::kIgnore},
           {"jsonData:{\"a\": 1}", WakeupAnswer::kWakeAndEnd},
           {"jsonData:", WakeupAnswer::kWakeAndEnd},  // not JSON: still wakes and ends
           {"jsonData:not json", WakeupAnswer::kWakeAndEnd},
           {"JSONDATA:{}", WakeupAnswer::kIgnore},
       }) {
    EXPECT_EQ(classify_wakeup_text(c.text), c.answer) << c.text;
  }
}

}  // namespace
}  // namespace tavo::background
