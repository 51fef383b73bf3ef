/*
 * Forwards each call to the net function of the same name with the stored root, logging a change's
 * old and new store.
 */
#include "core/cert_store_control.h"

#include <spdlog/spdlog.h>

#include "net/https_config.h"

namespace tavo::core {

void HttpsCertStoreControl::change_cert_store() {
  auto [previous, next] = net::change_cert_store(root_);
  spdlog::info("changed cert store from {} to {}", previous, next);
}

void HttpsCertStoreControl::force_cert_store_update() { net::force_cert_store_update(root_); }

}  // namespace tavo::core
