/*
 * Turns JSON action records into typed fields and checks what is accepted, what gets a default and
 * what is refused. The tests mostly take full_record(), change a field or two and pass the result
 * to parse_action_record, so a failure points at the changed field. parse_action_ids reads the ids
 * alone, and merge_decrypted_payload lays a second map over a record that was parsed first. A
 * parsed record holds the typed values next to the JSON they came from, and the tests look at both
 * sides. FakeClock supplies the present moment that start_delay_seconds needs.
 */
#include "common/action_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/time_format.h"

namespace tavo {
namespace {

using json = nlohmann::ordered_json;

// A valid record, built anew at each call so that a test can alter its own copy. executeAt lies 30
// seconds after serverTime, which is the start delay the first test expects.
json full_record() {
  return json::parse(R"({"jobId": 5, "jobTaskId": 6, "jobTaskHardwareId": 7, "actionId": 8,
    "stackPosition": 1, "actor": "service", "command": "sleep", "guiAction": "Sleep",
    "maxRuntime": 3600, "executeAt": "2024-05-01T10:00:30+00:00",
    "serverTime": "2024-05-01T10:00:00+00:00", "sleepTime": 3, "files": ["a", "b"]})");
}

TEST(ActionRecordTest, ReadsTheCommonFieldsAndKeepsTheRecordAsItCame) {
  auto record = parse_action_record(full_record());
  ASSERT_TRUE(record.ok()) << record.message();
  EXPECT_EQ(record->job_id, 5);
  EXPECT_EQ(record->job_task_id, 6);
  EXPECT_EQ(record->job_task_hardware_id, 7);
  EXPECT_EQ(record->action_id, 8);
  EXPECT_EQ(record->stack_position, 1);
  EXPECT_EQ(record->actor, "service");
  EXPECT_EQ(record->command, "sleep");
  EXPECT_EQ(record->max_runtime, 3600);
  EXPECT_EQ(record->execute_at, parse_iso("2024-05-01T10:00:30+00:00"));
  EXPECT_FALSE(record->has_encrypted_payload());
  EXPECT_FALSE(record->disable_logging);
  // The whole JSON has to survive, including fields such as guiAction and files that have no typed
  // check above.
  EXPECT_EQ(record->json, full_record());
  FakeClock clock;
  // The delay is executeAt minus serverTime, here 10:00:30 minus 10:00:00.
  EXPECT_EQ(record->start_delay_seconds(clock), 30);

  // The limit exists twice, as a typed member and inside the JSON. The setter has to write both,
  // or code reading one would see 3570 and code reading the other 3600.
  record->set_max_runtime(3570);
  EXPECT_EQ(record->max_runtime, 3570);
  EXPECT_EQ(record->json["maxRuntime"], 3570);
}

TEST(ActionRecordTest, MissingFieldsTakeTheirDefaults) {
  // A null jobId counts as a missing one. The two ids checked here fall back to 0, while action_id
  // and actor stay empty, so a caller can tell that they were not sent.
  auto record = parse_action_record(json::parse(R"({"command": "nothing todo", "jobId": null})"));
  ASSERT_TRUE(record.ok()) << record.message();
  EXPECT_EQ(record->job_id, 0);
  EXPECT_EQ(record->job_task_hardware_id, 0);
  EXPECT_EQ(record->action_id, std::nullopt);
  EXPECT_EQ(record->actor, std::nullopt);
  EXPECT_EQ(record->max_runtime_or_default(), 86400);
  FakeClock clock;
  // With neither time in the record there is nothing to wait for, so the action is due at once.
  EXPECT_EQ(record->start_delay_seconds(clock), 0);
}

TEST(ActionRecordTest, AFieldOfTheWrongTypeOrRangeIsRefusedByName) {
  struct Case {
    const char* field;
    json value;
    const char* error;
  };
  // The message has a fixed form: field name, the value as JSON, then the broken rule. Ids take
  // integers only, so even 7.0 is "not a number". maxRuntime does take floats, so 9.3e9 passes the
  // kind check and fails on the 32-bit range instead, which gives the other message.
  const Case cases[] = {
      {"jobId", json::parse("7e27"), "jobId: 7e+27 is not a number"},
      {"jobId", "5", "jobId: \"5\" is not a number"},
      {"jobTaskHardwareId", 7.0, "jobTaskHardwareId: 7.0 is not a number"},
      {"actionId", true, "actionId: true is not a number"},
      {"stackPosition", json::array(), "stackPosition: [] is not a number"},
      {"maxRuntime", json(INT64_MIN),
       "maxRuntime: -9223372036854775808 is not a whole number from -2147483648 to 2147483647"},
      {"maxRuntime", 9.3e9,
       "maxRuntime: 9300000000.0 is not a whole number from -2147483648 to 2147483647"},
      {"maxRuntime", "3600", "maxRuntime: \"3600\" is not a number"},
      {"actor", 5, "actor: 5 is not a text"},
      {"command", json::object(), "command: {} is not a text"},
      {"executeAt", 1714557600, "executeAt: 1714557600 is not a text"},
      {"serverTime", false, "serverTime: false is not a text"},
  };
  for (const auto& c : cases) {
    json raw = full_record();
    // One field is replaced and the rest stays valid, so the error can only come from that field.
    raw[c.field] = c.value;
    auto record = parse_action_record(raw);
    ASSERT_FALSE(record.ok()) << c.field << " " << c.value.dump();
    EXPECT_EQ(record.message(), c.error);
  }
  // A value that is not a map has no fields to look at, so this message carries no field name.
  EXPECT_EQ(parse_action_record(json::array()).message(), "the action record is not a map");
}

// Every field the agent reads from a record, given a value of the wrong type, no value, an
// absurd number and a megabyte of text. A refusal names the field and shows at most the start
// of the value: the message goes to the log and back to the server.
TEST(ActionRecordTest, BadValuesOfEveryFieldGiveAShortErrorOrTheirDefault) {
  const std::string long_text(1 << 20, 'a');
  // A refusal shows 64 bytes of the value's JSON text: the opening quote and 63 letters. The size
  // is that of the whole JSON text, 1048576 letters plus two quotes.
  const std::string long_shown = "\"" + std::string(63, 'a') + "... (1048578 bytes)";
  const std::string int32 = " is not a whole number from -2147483648 to 2147483647";
  struct Case {
    const char* field;
    json value;         // null: the field is left out
    std::string error;  // empty: accepted
  };
  // Sizes follow the JSON text: a list adds two brackets (1048580 bytes), and the map adds {"a":
  // and a closing brace (1048584). The largest unsigned number is an integer, so it fails on
  // range, not on kind. Long text in executeAt or serverTime is accepted, because text that cannot
  // be read as a time is no error. The two flags take a value of whatever type is tried here.
  const std::vector<Case> cases = {
      {"jobId", true, "jobId: true is not a number"},
      {"jobId", nullptr, ""},
      {"jobId", 1e300, "jobId: 1e+300 is not a number"},
      {"jobId", long_text, "jobId: " + long_shown + " is not a number"},
      {"jobTaskId", json::array({1}), "jobTaskId: [1] is not a number"},
      {"jobTaskId", 18446744073709551615ull,
       "jobTaskId: 18446744073709551615 is not a whole number from -9223372036854775808 to "
       "9223372036854775807"},
      {"jobTaskHardwareId", long_text, "jobTaskHardwareId: " + long_shown + " is not a number"},
      {"actionId", json::object(), "actionId: {} is not a number"},
      {"actionId", -1e300, "actionId: -1e+300 is not a number"},
      {"stackPosition", long_text, "stackPosition: " + long_shown + " is not a number"},
      {"maxRuntime", "60", "maxRuntime: \"60\" is not a number"},
      {"maxRuntime", nullptr, ""},
      {"maxRuntime", 1e300, "maxRuntime: 1e+300" + int32},
      {"maxRuntime", long_text, "maxRuntime: " + long_shown + " is not a number"},
      {"maxRuntime", json::array({long_text}),
       "maxRuntime: [" + std::string(long_shown, 0, 63) + "... (1048580 bytes) is not a number"},
      {"actor", 5, "actor: 5 is not a text"},
      {"actor", nullptr, ""},
      {"actor", 1e300, "actor: 1e+300 is not a text"},
      {"actor", long_text, ""},
      {"command", json::array({long_text}),
       "command: [" + std::string(long_shown, 0, 63) + "... (1048580 bytes) is not a text"},
      {"command", nullptr, ""},
      {"command", long_text, ""},
      {"executeAt", true, "executeAt: true is not a text"},
      {"executeAt", nullptr, ""},
      {"executeAt", 1e300, "executeAt: 1e+300 is not a text"},
      {"executeAt", long_text, ""},
      {"serverTime", json::object({{"a", long_text}}),
       "serverTime: {\"a\":" + std::string(long_shown, 0, 59) +
           "... (1048584 bytes) is not a text"},
      {"serverTime", long_text, ""},
      {"disable_logging", 1e300, ""},
      {"disable_logging", long_text, ""},
      {"encrypted_payload", long_text, ""},
  };
  for (const auto& c : cases) {
    json raw = full_record();
    // Null stands for leaving the field out, so the key is erased and not set to null.
    if (c.value.is_null()) {
      raw.erase(c.field);
    } else {
      raw[c.field] = c.value;
    }
    auto record = parse_action_record(raw);
    if (c.error.empty()) {
      ASSERT_TRUE(record.ok()) << c.field << ": " << record.message().substr(0, 200);
      // The stored JSON equals the input even where a default was used, so defaults must not be
      // written back into it.
      EXPECT_EQ(record->json, raw);
      continue;
    }
    ASSERT_FALSE(record.ok()) << c.field;
    // Compared as a truth so that a failure does not print a megabyte.
    EXPECT_TRUE(record.message() == c.error) << record.message().substr(0, 200);
  }
}

TEST(ActionRecordTest, IdsAloneAreReadWhenAnotherFieldIsWrong) {
  json raw = full_record();
  raw["maxRuntime"] = 1e300;
  // The full parse fails on maxRuntime, yet the ids can still be read, so a caller can tell which
  // job a refused record belongs to. Once an id itself is wrong, as jobTaskId is below, that
  // reading fails too.
  EXPECT_FALSE(parse_action_record(raw).ok());
  auto ids = parse_action_ids(raw);
  ASSERT_TRUE(ids.ok());
  EXPECT_EQ(ids->job_task_hardware_id, 7);
  raw["jobTaskId"] = -1e300;
  EXPECT_FALSE(parse_action_ids(raw).ok());
}

TEST(ActionRecordTest, FlagsFollowTheOneTruthRule) {
  struct Case {
    json value;
    bool truth;
  };
  // Zero, null, empty text and an empty map are false. Text counts as true as soon as it is not
  // empty, so even "false" switches a flag on.
  for (const Case& c :
       {Case{true, true}, Case{1, true}, Case{"yes", true}, Case{"false", true}, Case{false, false},
        Case{0, false}, Case{"", false}, Case{nullptr, false}, Case{json::object(), false}}) {
    json raw = full_record();
    raw["disable_logging"] = c.value;
    raw["encrypted_payload"] = c.value;
    auto record = parse_action_record(raw);
    ASSERT_TRUE(record.ok()) << record.message();
    EXPECT_EQ(record->disable_logging, c.truth) << c.value.dump();
    EXPECT_EQ(record->has_encrypted_payload(), c.truth) << c.value.dump();
  }
}

TEST(ActionRecordTest, StartDelayStaysExactAtTheEndsOfTime) {
  struct Case {
    const char* execute_at;
    const char* server_time;
    // -1 is a marker, not a delay: execute_at must come out empty in that case.
    std::int64_t delay;
  };
  // The first gap is 18437846400 seconds, about 1.8e19 nanoseconds, while 64 signed bits end near
  // 9.2e18. Fractions still count: 30.5 minus 0.9 is 29.6 and gives 29, whereas cutting both times
  // to whole seconds first would give 30.
  const Case cases[] = {
      // Nearly 584 years apart: as nanoseconds the difference would not fit 64 bits.
      {"2262-04-11T00:00:00+00:00", "1678-01-01T00:00:00+00:00", 18437846400},
      {"1678-01-01T00:00:00+00:00", "2262-04-11T00:00:00+00:00", -18437846400},
      {"2024-05-01T10:00:00.900+00:00", "2024-05-01T10:00:00.100+00:00", 0},
      {"2024-05-01T10:00:30.500+00:00", "2024-05-01T10:00:00.900+00:00", 29},
      // Beyond what a time point holds: unreadable, so taken as now like a missing time.
      {"9999-12-31T23:59:59+00:00", "2024-05-01T10:00:00+00:00", -1},
  };
  // Set to the serverTime of the last case, so an executeAt that is taken as now gives a delay of
  // exactly 0.
  FakeClock clock(*parse_iso("2024-05-01T10:00:00+00:00"));
  for (const auto& c : cases) {
    json raw = full_record();
    raw["executeAt"] = c.execute_at;
    raw["serverTime"] = c.server_time;
    auto record = parse_action_record(raw);
    ASSERT_TRUE(record.ok()) << record.message();
    if (c.delay == -1) {
      EXPECT_EQ(record->execute_at, std::nullopt) << c.execute_at;
      EXPECT_EQ(record->start_delay_seconds(clock), 0);
    } else {
      EXPECT_EQ(record->start_delay_seconds(clock), c.delay) << c.execute_at;
    }
  }
}

TEST(ActionRecordTest, ADecryptedPayloadCannotSwitchProtectionOffNorChangeTheIds) {
  json raw = full_record();
  raw["command"] = "execute";
  // Any map that is not empty marks the record as encrypted. Nothing is decrypted in this test;
  // the payloads below are handed over in plain form.
  raw["encrypted_payload"] = {{"ciphertext", "..."}};
  auto record = parse_action_record(raw);
  ASSERT_TRUE(record.ok());
  ASSERT_TRUE(record->has_encrypted_payload());

  // Each value that the flag rule treats as false is tried, since a payload could use any of them
  // to turn the flags off.
  for (json off : {json(false), json(0), json(""), json(nullptr), json::object()}) {
    json payload = {{"command", "reboot"}, {"arg1", "now"},          {"jobId", 99},
                    {"actionId", 98},      {"disable_logging", off}, {"encrypted_payload", off},
                    {"maxRuntime", 600}};
    auto merged = merge_decrypted_payload(*record, payload);
    ASSERT_TRUE(merged.ok()) << merged.message();
    // The merge sets both flags itself, whatever the payload holds. Logging stays off for the
    // decrypted content, and encrypted_payload becomes an empty map, which reads as false, so the
    // merged record no longer counts as encrypted. The JSON must agree with the typed members.
    EXPECT_TRUE(merged->disable_logging) << off.dump();
    EXPECT_FALSE(merged->has_encrypted_payload()) << off.dump();
    EXPECT_EQ(merged->json["disable_logging"], true);
    EXPECT_EQ(merged->json["encrypted_payload"], json::object());
    EXPECT_EQ(merged->command, "reboot");
    EXPECT_EQ(merged->max_runtime, 600);
    EXPECT_EQ(merged->json["arg1"], "now");
    // Ids come from the outer record, 5 and 8 and not the payload's 99 and 98, while command,
    // maxRuntime and arg1 are taken from the payload.
    EXPECT_EQ(merged->job_id, 5);
    EXPECT_EQ(merged->action_id, 8);
  }

  // Payload fields pass the same checks as those of a record, so a bad one refuses the merge and
  // is named in the message.
  auto wrong = merge_decrypted_payload(*record, {{"maxRuntime", 1e300}});
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.message().substr(0, 11), "maxRuntime:");
}

}  // namespace
}  // namespace tavo
