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

}  // namespace
}  // namespace tavo
