// The trust-store toggle of the login loop, on the HTTPS settings file of the agent root.
#pragma once

#include <filesystem>

#include "core/service_parts.h"

namespace tavo::core {

class HttpsCertStoreControl final : public CertStoreControl {
 public:
  explicit HttpsCertStoreControl(std::filesystem::path agent_root) : root_(std::move(agent_root)) {}
  void change_cert_store() override;
  void force_cert_store_update() override;

 private:
  std::filesystem::path root_;
};

}  // namespace tavo::core
