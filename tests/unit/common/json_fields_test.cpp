#include "common/json_fields.h"

#include <gtest/gtest.h>

#include <string>

#include "common/time_format.h"

namespace tavo {
namespace {

using nlohmann::ordered_json;
using std::chrono::seconds;

TEST(JsonFieldsTest, StartDelayTakesAnUnrepresentableTimeAsNow) {
  FakeClock clock;
  const std::string in_30s = utc_iso(clock.now() + seconds(30));
  struct Case {
    ordered_json record;
    long long delay;
  };
  const Case cases[] = {
      {ordered_json::parse(R"({"serverTime": "4048-05-01T10:00:00"})"), 0},
      {{{"serverTime", "4048-05-01T10:00:00"}, {"executeAt", in_30s}}, 30},
      {{{"serverTime", "4048-05-01T10:00:00+00:00"}, {"executeAt", in_30s}}, 30},
      {{{"serverTime", "1600-01-01T00:00:00Z"}, {"executeAt", in_30s}}, 30},
      {{{"serverTime", utc_iso(clock.now())}, {"executeAt", "2263-01-01T00:00:00Z"}}, 0},
      {{{"serverTime", utc_iso(clock.now())}, {"executeAt", in_30s}}, 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record.dump());
    EXPECT_EQ(start_delay(c.record, clock).count(), c.delay);
  }
  EXPECT_EQ(time_field_or_now(cases[0].record, "serverTime", clock), clock.now());
}

TEST(JsonFieldsTest, IntegerFieldGivesTheFallbackForNumbersOutsideLongLong) {
  struct Case {
    const char* json;
    long long expected;
  };
  const Case cases[] = {
      {R"({"n": 42})", 42},
      {R"({"n": -7})", -7},
      {R"({"n": "12"})", 12},
      {R"({"n": 1e10})", 10000000000},
      {R"({"n": 2.9})", 2},
      {R"({"n": -2.9})", -2},
      {R"({"n": 9223372036854775807})", 9223372036854775807},
      {R"({"n": 9223372036854775808})", -1},
      {R"({"n": 18446744073709551615})", -1},
      {R"({"n": 9.3e18})", -1},
      {R"({"n": -9.3e18})", -1},
      {R"({"n": 1e300})", -1},
      {R"({"n": -1e300})", -1},
      {R"({"n": "99999999999999999999"})", -1},
      {R"({"n": "x"})", -1},
      {R"({"n": null})", -1},
      {R"({})", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(integer_field(ordered_json::parse(c.json), "n", -1), c.expected) << c.json;
  }
}

}  // namespace
}  // namespace tavo
