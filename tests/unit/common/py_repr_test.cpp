#include "common/py_repr.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tavo
