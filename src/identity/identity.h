// The agent's identity: a P-256 key pair and a self-signed certificate that binds it to the agent
// UUID, the organisation, the host name and the machine-GUID hash, kept in "certs" under the
// agent root directory.
//
//   const auto& d = deployment();
//   auto id = load_keys(root, uuid, hash, d.private_key_password_prefix, real_clock());
//   if (!id.ok()) {
//     Status made = create_keys(root, uuid, host, org, hash, d.private_key_password_prefix,
//                               real_clock());
//     ...
//   }
//
// The private key is stored in the traditional encrypted "EC PRIVATE KEY" PEM form so that
// identities written by earlier installations keep loading. Identity files are readable by the
// agent's own account only.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/result.h"
#include "identity/message_crypto.h"

namespace tavo::identity {

inline constexpr char kCertsDir[] = "certs";
inline constexpr char kAgentUuidFile[] = "agent_uuid.txt";
inline constexpr char kAgentPrivateKeyFile[] = "agent_private_key.pem";
inline constexpr char kAgentCertFile[] = "agent_cert.pem";
inline constexpr int kCertificateValidityDays = 7300;

struct AgentIdentity {
  X509Ptr certificate;
  PKeyPtr public_key;  // the certificate's key
  PKeyPtr private_key;
  std::string org_uuid;  // first O of the certificate's subject
};

// Prefix followed by the agent UUID.
std::string get_private_key_password(std::string_view prefix, std::string_view agent_uuid);

// Generates the key pair and certificate and writes both PEM files into "<root>/certs".
Status create_keys(const std::filesystem::path& agent_root, std::string_view agent_uuid,
                   std::string_view host_name, std::string_view org_uuid,
                   std::string_view machine_guid_hash, std::string_view password_prefix,
                   const Clock& clock);

// Reads the identity back and checks it; the first failed check gives its message, e.g.
// "Certificate is expired" or "Certificate does not match machine GUID hash".
StatusOr<AgentIdentity> load_keys(const std::filesystem::path& agent_root,
                                  std::string_view agent_uuid, std::string_view machine_guid_hash,
                                  std::string_view password_prefix, const Clock& clock);

// Base64 of the certificate's DER form (the registration's `agentCertBase64`).
std::string certificate_der_base64(X509* certificate);

// Creates `dir` (and parents) if needed and restricts it to its owner.
Status ensure_private_directory(const std::filesystem::path& dir);

// Writes `content` to `path` through a temporary file in the same directory that is made
// owner-only before anything is written, then renamed over the target. The directory should be
// private (ensure_private_directory), so the temporary name cannot be raced.
Status write_owner_only_file(const std::filesystem::path& path, std::string_view content);

}  // namespace tavo::identity
