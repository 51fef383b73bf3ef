// Reading the Linux tool outputs under tests/fixtures/inventory/linux.
#pragma once

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

#include "support/scoped_tz.h"
#include "support/test_util.h"

namespace tavo::inventory::testing {

inline std::string fixture(const std::string& name) {
  auto path = test_support::fixtures_dir() / "inventory/linux" / name;
  if (!std::filesystem::exists(path)) throw std::runtime_error("missing fixture " + path.string());
  return test_support::read_file(path);
}

using test_support::ScopedTz;

}  // namespace tavo::inventory::testing
