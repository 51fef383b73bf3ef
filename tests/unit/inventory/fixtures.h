// Reading the Linux tool outputs under tests/fixtures/inventory/linux.
#pragma once

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

#include "support/test_util.h"

namespace tavo::inventory::testing {

inline std::string fixture(const std::string& name) {
  auto path = std::filesystem::path(TAVO_FIXTURES_DIR) / "inventory/linux" / name;
  if (!std::filesystem::exists(path)) throw std::runtime_error("missing fixture " + path.string());
  return test_support::read_file(path);
}

// Sets the TZ of this process for the life of the object.
class ScopedTz {
 public:
  explicit ScopedTz(const char* zone) {
    if (const char* old = std::getenv("TZ")) previous_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedTz() {
    if (previous_) {
      ::setenv("TZ", previous_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> previous_;
};

}  // namespace tavo::inventory::testing
