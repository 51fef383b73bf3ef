#include "common/py_repr.h"

#include <gtest/gtest.h>

#include <string>

#include "common/json_parse.h"

namespace tavo {
namespace {

TEST(PyReprTest, PrintsRecordsAsTheLogViewerReadsThem) {
  nlohmann::ordered_json record = {{"actor", "service"}, {"command", "reboot"}};
  EXPECT_EQ(py_repr(record), "{'actor': 'service', 'command': 'reboot'}");
  nlohmann::ordered_json nested = {
      {"jobId", 12}, {"ok", true}, {"msg", nullptr}, {"files", {"a", "b"}}, {"x", {{"y", false}}}};
  EXPECT_EQ(py_repr(nested),
            "{'jobId': 12, 'ok': True, 'msg': None, 'files': ['a', 'b'], 'x': {'y': False}}");
  EXPECT_EQ(py_repr("it's"), "\"it's\"");
  EXPECT_EQ(py_repr("say \"it's\""), "'say \"it\\'s\"'");
  EXPECT_EQ(py_repr("a\\b\nc"), "'a\\\\b\\nc'");
}

// Built in a loop: the value is deeper than any recursion over it could go.
nlohmann::ordered_json nested(int depth, nlohmann::ordered_json inner, bool maps = false) {
  for (int i = 0; i < depth; ++i) {
    inner = maps ? nlohmann::ordered_json{{"a", std::move(inner)}}
                 : nlohmann::ordered_json::array({std::move(inner)});
  }
  return inner;
}

TEST(PyReprTest, PrintsDeepValuesOnlyToTheWalkLimit) {
  const int limit = kMaxJsonWalkDepth;
  const std::string open(limit, '['), close(limit, ']');
  EXPECT_EQ(py_repr(nested(limit, 1)), open + "1" + close);
  EXPECT_EQ(py_repr(nested(limit + 1, 1)), open + "[...]" + close);
  // Values can be built in code without the parse limit: 50,000 levels must not cost the stack.
  EXPECT_EQ(py_repr(nested(50000, "x")), open + "[...]" + close);

  std::string maps = py_repr(nested(50000, 1, /*maps=*/true));
  std::string expected;
  for (int i = 0; i < limit; ++i) expected += "{'a': ";
  EXPECT_EQ(maps, expected + "{...}" + std::string(limit, '}'));
}

}  // namespace
}  // namespace tavo
