// How a curl handle checks the servers it connects to: against the process's shared trust
// store for the session's CA file (or libcurl's own bundle and directory), which the TLS
// context of each new connection takes a reference to. Private to the net component.
#pragma once

#include <curl/curl.h>

#include <string>

#include "net/https_config.h"
#include "net/trust_store.h"

namespace tavo::net {

// The shared store a verified request with `session` uses; none for the system store when
// libcurl names no bundle file, or when the file is unusable.
TrustStore trust_store_for(const SessionSettings& session);

// Verifies the handle's peers against `store`; without one, against `ca_file` as libcurl reads
// it (it then reports what is wrong with the file), or libcurl's default when that is empty.
void verify_with(CURL* handle, X509_STORE* store, const std::string& ca_file);

}  // namespace tavo::net
