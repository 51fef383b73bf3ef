/*
 * Checks JSON parsing with a nesting limit in its three forms: one returns a result with a
 * message, one a discarded value and one throws. The same texts go through several forms, because
 * limit and outcome must agree between them. Text and stream input are both covered, as are the
 * ordered and the sorted JSON type.
 */
#include "common/json_parse.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>

namespace tavo {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// With an empty inner text the innermost list is [], so the nesting still equals depth.
std::string nested_lists(int depth, const std::string& inner = "") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

std::string nested_maps(int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += R"({"a":)";
  return text + "1" + std::string(depth, '}');
}

// Spells the limit out as 64, so a change of kMaxJsonDepth needs a change here too.
constexpr char kDepthError[] = "JSON text nested deeper than 64 levels";

TEST(JsonParseTest, NestingUpToTheLimitIsReadAndOneLevelMoreIsRefused) {
  struct Case {
    std::string text;
    bool accepted;
  };
  // Lists and maps share one count: 32 lists around 32 maps are accepted, and one map more is
  // refused. Two neighbouring lists of 63 levels inside one more reach 64 and pass.
  const Case cases[] = {
      {nested_lists(kMaxJsonDepth, "1"), true},
      {nested_maps(kMaxJsonDepth), true},
      {nested_lists(kMaxJsonDepth / 2, nested_maps(kMaxJsonDepth / 2)), true},
      {nested_lists(kMaxJsonDepth + 1), false},
      {nested_maps(kMaxJsonDepth + 1), false},
      {nested_lists(kMaxJsonDepth / 2, nested_maps(kMaxJsonDepth / 2 + 1)), false},
      // Depth counts what is open at once, not how many lists there are.
      {"[" + nested_lists(kMaxJsonDepth - 1) + "," + nested_lists(kMaxJsonDepth - 1) + "]", true},
      // A reply of 50,000 nested lists (100 KB): refused before any value is built.
      {nested_lists(50000), false},
      {R"({"jobId": 5, "arg1": )" + nested_lists(50000) + "}", false},
  };
  for (const auto& c : cases) {
    // Cut short because some of the texts are about 100 KB long.
    SCOPED_TRACE(c.text.substr(0, 80));
    auto parsed = parse_json_limited<ordered_json>(c.text);
    EXPECT_EQ(parsed.ok(), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(parsed.message(), kDepthError);
      EXPECT_TRUE(parse_json_or_discarded<json>(c.text).is_discarded());
    }
  }
  auto deepest = parse_json_limited<json>(nested_lists(kMaxJsonDepth, "1"));
  ASSERT_TRUE(deepest.ok());
  const json* inner = &*deepest;
  // Goes down all the levels to show that the value at the bottom was kept, not only that the text
  // was accepted.
  for (int i = 0; i < kMaxJsonDepth; ++i) inner = &inner->at(0);
  EXPECT_EQ(*inner, 1);
}

TEST(JsonParseTest, ReadsValuesAsNlohmannDoesAndKeepsFieldOrder) {
  // 18446744073709551615 is the largest unsigned 64-bit number; read as a float it would lose
  // digits. "z" stands before "a", so a sorted map would show at once.
  const std::string text = R"({"z": 1, "a": [true, null, -2, 18446744073709551615, 1.5, "t\u00e9"],
                               "m": {}})";
  auto ordered = parse_json_limited<ordered_json>(text);
  ASSERT_TRUE(ordered.ok()) << ordered.message();
  EXPECT_EQ(*ordered, ordered_json::parse(text));
  EXPECT_EQ(ordered->begin().key(), "z");
  EXPECT_TRUE((*ordered)["a"][3].is_number_unsigned());
  // A failed parse falls back to null, which makes the comparison fail without reading an absent
  // value.
  EXPECT_EQ(parse_json_limited<json>(text).value_or(json()), json::parse(text));
  EXPECT_EQ(parse_json_limited<json>("  42 ").value_or(json()), 42);
}

TEST(JsonParseTest, SyntaxErrorsCarryTheParsersMessage) {
  for (const char* text : {"", "{", R"({"a": 1} trailing)", "[1,]", "nul", R"({"a" 1})"}) {
    SCOPED_TRACE(text);
    auto parsed = parse_json_limited<ordered_json>(text);
    ASSERT_FALSE(parsed.ok());
    EXPECT_NE(parsed.message().find("parse error"), std::string::npos) << parsed.message();
    EXPECT_TRUE(parse_json_or_discarded<ordered_json>(text).is_discarded());
    // The library's own exceptions do not derive from std::runtime_error, so its errors have to be
    // converted before they reach a caller.
    EXPECT_THROW(parse_json_or_throw<json>(text), std::runtime_error);
  }
}

TEST(JsonParseTest, StreamsAndTheThrowingFormFollowTheSameLimit) {
  std::istringstream good(R"({"tasks": [{"name": "tavo_remote"}]})");
  EXPECT_EQ(parse_json_or_throw<ordered_json>(good)["tasks"][0]["name"], "tavo_remote");

  std::istringstream deep(nested_lists(50000));
  auto parsed = parse_json_limited<json>(deep);
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.message(), kDepthError);

  try {
    parse_json_or_throw<ordered_json>(nested_maps(kMaxJsonDepth + 1));
    // Without this line the test would pass even if nothing was thrown.
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& ex) {
    EXPECT_STREQ(ex.what(), kDepthError);
  }
}

}  // namespace
}  // namespace tavo
