#include "common/time_format.h"

#include <gtest/gtest.h>

#include <string>

namespace tavo {
namespace {

using std::chrono::microseconds;
using std::chrono::seconds;

TEST(TimeFormatTest, RefusesTimesAWallTimeCannotHold) {
  // The first and last microsecond a 64-bit nanosecond count reaches.
  const auto last = parse_iso("2262-04-11T23:47:16.854775Z");
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(std::chrono::duration_cast<microseconds>(last->time_since_epoch()).count(),
            9223372036854775);
  const auto first = parse_iso("1677-09-21T00:12:43.145225Z");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(std::chrono::duration_cast<microseconds>(first->time_since_epoch()).count(),
            -9223372036854775);

  for (const char* text : {
           "2262-04-11T23:47:16.854776Z",
           "2262-04-11T23:00:00-01:00",  // inside the range only before its offset is applied
           "2263-01-01T00:00:00Z",       // a TTL line seen in a work directory
           "4048-05-01T10:00:00",        // a serverTime seen from a server, local time
           "4048-05-01T10:00:00+00:00",
           "9999-12-31T23:59:59.999999+14:00",
           "1677-09-21T00:12:43.145224Z",
           "1600-01-01T00:00:00Z",
           "0000-01-01T00:00:00",
       }) {
    EXPECT_FALSE(parse_iso(text).has_value()) << text;
  }
}

TEST(TimeFormatTest, RefusesFieldsOutsideTheirRangeInsteadOfRollingOver) {
  EXPECT_EQ(parse_iso("2024-02-29T23:59:59+00:00"),
            WallTime(seconds(1709251199)));  // a leap day
  EXPECT_EQ(parse_iso("2000-02-29T00:00:00Z"), WallTime(seconds(951782400)));
  for (const char* text : {"2024-13-01T00:00:00Z", "2024-00-10T00:00:00Z", "2024-04-31T00:00:00Z",
                           "2023-02-29T00:00:00Z", "1900-02-29T00:00:00Z", "2024-01-00T00:00:00Z",
                           "2024-01-01T24:00:00Z", "2024-01-01T10:60:00Z", "2024-01-01T10:00:60Z",
                           "2024-01-01T10:00:00+24:00", "2024-01-01T10:00:00+05:60"}) {
    EXPECT_FALSE(parse_iso(text).has_value()) << text;
  }
  EXPECT_EQ(parse_iso("2024-01-01T10:00:00.000001-23:59"),
            WallTime(seconds(1704103200 + 23 * 3600 + 59 * 60)) + microseconds(1));
}

}  // namespace
}  // namespace tavo
