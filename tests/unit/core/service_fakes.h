// Parts of the service that the core tests do not exercise, and the key the fake servers sign
// their replies with.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/service_parts.h"
#include "support/api_test_support.h"

namespace tavo::testing {

inline const test_support::ReplySigner& signer() {
  static const test_support::ReplySigner instance;
  return instance;
}

class NoWatchdog : public core::Watchdog {
 public:
  void update_watchdog_file(const std::string&, std::optional<int>) override {}
  void delete_watchdog_file() override {}
};

class NoCertStore : public core::CertStoreControl {
 public:
  void change_cert_store() override {}
  void force_cert_store_update() override {}
};

class NoChildren : public core::BackgroundLauncher {
 public:
  std::unique_ptr<core::BackgroundChild> start(core::BackgroundKind,
                                               const std::vector<std::string>&,
                                               const platform::InterProcessEvent*) override {
    return nullptr;
  }
};

}  // namespace tavo::testing
