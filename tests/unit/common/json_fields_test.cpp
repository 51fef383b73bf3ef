/*
 * Checks how loosely typed JSON values become integers, times and flags. to_integer and epoch_time
 * report a refusal with a message, while integer_field swallows it and returns the caller's
 * fallback. The start delay test follows the same idea through parse_action_record, where a time
 * that cannot be represented is replaced by the clock's. Tables of cases pin the borders of each
 * range, since converting a float beyond the target type is undefined in C++.
 */
#include "common/json_fields.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/action_record.h"
#include "common/time_format.h"

namespace tavo {
namespace {

using json = nlohmann::ordered_json;
using nlohmann::ordered_json;
using std::chrono::seconds;

TEST(ToIntegerTest, AcceptsOnlyWhatEachFieldRuleAllowsWithinItsRange) {
  struct Case {
    const char* name;
    json value;
    NumberRule rule;
    std::optional<std::int64_t> expected;  // absent: refused
  };
  // Ids take integers only. Durations also take floats without a fraction, but stay within 32
  // bits. Sleep times are the most lenient: fractions are cut toward zero (-1.9 becomes -1) and
  // text is read if it is a number from end to end. Epoch seconds may not be negative nor lie past
  // what a time point holds.
  const Case cases[] = {
      {"id", 7, kIdRule, 7},
      {"negative id", -3, kIdRule, -3},
      {"largest id", json(INT64_MAX), kIdRule, INT64_MAX},
      {"unsigned id beyond 64 signed bits", json(std::uint64_t{1} << 63), kIdRule, std::nullopt},
      {"id as huge float", json::parse("7e27"), kIdRule, std::nullopt},
      {"id as whole float", 7.0, kIdRule, std::nullopt},
      {"id as text", "7", kIdRule, std::nullopt},
      {"id as bool", true, kIdRule, std::nullopt},
      {"duration", 3600, kDurationRule, 3600},
      {"duration as whole float", 3600.0, kDurationRule, 3600},
      {"duration with a fraction", 3600.5, kDurationRule, std::nullopt},
      {"duration of -2^63", json(INT64_MIN), kDurationRule, std::nullopt},
      {"duration above 9.2e9", json::parse("9300000000"), kDurationRule, std::nullopt},
      {"duration just above 32 bits", json(std::int64_t{INT32_MAX} + 1), kDurationRule,
       std::nullopt},
      {"duration at the top of 32 bits", json(INT32_MAX), kDurationRule, INT32_MAX},
      {"duration at the bottom of 32 bits", json(INT32_MIN), kDurationRule, INT32_MIN},
      {"duration as text", "60", kDurationRule, std::nullopt},
      {"sleep time as float", 3e9, kSleepTimeRule, std::nullopt},
      {"sleep time with a fraction", 1.9, kSleepTimeRule, 1},
      {"negative sleep time with a fraction", -1.9, kSleepTimeRule, -1},
      {"sleep time as text", "42", kSleepTimeRule, 42},
      {"sleep time as negative text", "-4", kSleepTimeRule, -4},
      {"sleep time as text with junk", "42s", kSleepTimeRule, std::nullopt},
      {"sleep time as text beyond 64 bits", "99999999999999999999", kSleepTimeRule, std::nullopt},
      {"sleep time as empty text", "", kSleepTimeRule, std::nullopt},
      {"infinity", std::numeric_limits<double>::infinity(), kSleepTimeRule, std::nullopt},
      {"not a number", std::numeric_limits<double>::quiet_NaN(), kSleepTimeRule, std::nullopt},
      {"exp", 1700000000, kEpochSecondsRule, 1700000000},
      {"exp of 1e10, past 2262", 1e10, kEpochSecondsRule, std::nullopt},
      {"exp before 1970", -1, kEpochSecondsRule, std::nullopt},
      {"null", nullptr, kSleepTimeRule, std::nullopt},
      {"map", json::object(), kSleepTimeRule, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = to_integer(c.value, c.rule);
    // Stops the test on a mismatch, so that the result below is read only when it holds a value.
    ASSERT_EQ(got.ok(), c.expected.has_value()) << got.message();
    if (c.expected) {
      EXPECT_EQ(*got, *c.expected);
    } else {
      EXPECT_FALSE(got.message().empty());
    }
  }
}

TEST(ToIntegerTest, RefusalShowsTheValueAndTheAllowedRange) {
  // The same 7e27 is "not a number" under the id rule. Durations allow floats, so here it gets as
  // far as the range check and the message names the limits.
  EXPECT_EQ(to_integer(json::parse("7e27"), kDurationRule).message(),
            "7e+27 is not a whole number from -2147483648 to 2147483647");
  EXPECT_EQ(to_integer(json("x"), kDurationRule).message(), "\"x\" is not a number");
  EXPECT_EQ(to_integer(json(INT64_MIN), kDurationRule).message(),
            "-9223372036854775808 is not a whole number from -2147483648 to 2147483647");
}

TEST(EpochTimeTest, KeepsFractionsAndRefusesWhatATimePointCannotHold) {
  // .25 has an exact binary form, so the result can be compared to the millisecond without
  // rounding.
  auto t = epoch_time(json(1700000000.25));
  ASSERT_TRUE(t.ok()) << t.message();
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count(),
            1700000000250);
  // 1e10 seconds are 1e19 nanoseconds, more than 64 signed bits hold.
  EXPECT_FALSE(epoch_time(nlohmann::json(1e10)).ok());
  EXPECT_FALSE(epoch_time(nlohmann::json(1e300)).ok());
  EXPECT_FALSE(epoch_time(nlohmann::json("1700000000")).ok());
  // The upper end of the range must itself convert without overflow. A wrapped result would fall
  // below the 9'000'000'000 seconds compared against.
  auto latest = epoch_time(json(kEpochSecondsRange.max));
  ASSERT_TRUE(latest.ok());
  EXPECT_GT(*latest, WallTime(std::chrono::seconds(9'000'000'000)));
}

TEST(TruthyTest, OneRuleForEveryFlag) {
  struct Case {
    json value;
    bool truth;
  };
  // Numbers are false only at zero, and text, lists and maps only when empty. The content is not
  // looked at, so [0], "0" and "false" are true.
  const Case cases[] = {
      {true, true},
      {false, false},
      {nullptr, false},
      {0, false},
      {1, true},
      {-1, true},
      {0.0, false},
      {0.5, true},
      {"", false},
      {"false", true},
      {"0", true},
      {"yes", true},
      {json::array(), false},
      {json::array({0}), true},
      {json::object(), false},
      {json::object({{"a", 1}}), true},
      {json(std::uint64_t{0}), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(truthy(c.value), c.truth) << c.value.dump();
    // The rule must give the same answer for both JSON types, the one that keeps field order and
    // the one that does not.
    EXPECT_EQ(truthy(nlohmann::json(c.value)), c.truth) << c.value.dump();
  }
}

TEST(IntegerFieldTest, ReadsAnySpellingWithin64BitsAndFallsBackOtherwise) {
  // Looser than the id rule: text and fractions are read, with 2.7 giving 2. The fallback -1
  // differs from each readable value here, so it cannot be mistaken for a result.
  json record = {{"int", 5},     {"text", "12"},    {"float", 2.7},
                 {"huge", 7e27}, {"junk", "12abc"}, {"list", json::array()}};
  EXPECT_EQ(integer_field(record, "int", -1), 5);
  EXPECT_EQ(integer_field(record, "text", -1), 12);
  EXPECT_EQ(integer_field(record, "float", -1), 2);
  EXPECT_EQ(integer_field(record, "huge", -1), -1);
  EXPECT_EQ(integer_field(record, "junk", -1), -1);
  EXPECT_EQ(integer_field(record, "list", -1), -1);
  EXPECT_EQ(integer_field(record, "missing", -1), -1);
}

TEST(ActionRecordStartDelayTest, TakesAnUnrepresentableTimeAsNow) {
  FakeClock clock;
  // Built from the clock, so a serverTime that is replaced by now leaves a gap of exactly 30
  // seconds.
  const std::string in_30s = utc_iso(clock.now() + seconds(30));
  struct Case {
    ordered_json record;
    long long delay;
  };
  // The years 4048, 1600 and 2263 lie outside what a time point holds. An unusable serverTime
  // counts as now, which leaves the 30 seconds to executeAt. An unusable executeAt counts as now
  // too and gives 0. In neither case is the record refused.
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
    // The cases are const, so the remaining fields are added to a copy.
    ordered_json record = c.record;
    for (const char* id : {"jobId", "jobTaskId", "jobTaskHardwareId", "actionId"}) record[id] = 1;
    record["actor"] = "sleep";
    record["command"] = "sleep";
    auto parsed = parse_action_record(record);
    ASSERT_TRUE(parsed.ok()) << parsed.status().message();
    EXPECT_EQ(parsed->start_delay_seconds(clock), c.delay);
  }
}

TEST(JsonFieldsTest, IntegerFieldGivesTheFallbackForNumbersOutsideLongLong) {
  struct Case {
    const char* json;
    long long expected;
  };
  // 9223372036854775807 is the largest value that fits. One more is parsed as an unsigned number
  // and must not wrap to a negative one, and 9.3e18 is a float just past the same border. 1e10 is
  // a float as well, but fits and is read.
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
