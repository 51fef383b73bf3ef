// Parts of the service that the core tests do not exercise, and the key the fake servers sign
// their replies with.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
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

// Holds threads back until the test opens it; once open it stays open.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return open_; });
  }
  void open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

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
