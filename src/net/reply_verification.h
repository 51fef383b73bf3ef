// Acceptance of agent API replies: every reply must carry the SHA-256 digest of its body
// (`X-MYHASH-B64`), an RSA PKCS#1 v1.5 signature of that digest (`X-MYSIGN-B64`) and the signing
// key (`X-MYPUB-B64`), and the key must be one of the server signing keys of the deployment.
//
//   Status s = validate_response(reply.headers, reply.body, deployment().server_signing_keys);
//   if (!s.ok()) return fail("Certificate missmatch");
//
// Refusals are logged at critical level with the same text as the Status message. A header whose
// Base64 cannot be decoded is refused by the check that needs its value: an undecodable key is
// a "Wrong Public Key", an undecodable digest a "Hash Missmatch", an undecodable signature
// "Hash not correctly signed by TAVO".
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace tavo::net {

inline constexpr char kHeaderHash[] = "X-MYHASH-B64";
inline constexpr char kHeaderSignature[] = "X-MYSIGN-B64";
inline constexpr char kHeaderPublicKey[] = "X-MYPUB-B64";

// `headers` are looked up without regard to letter case; `body` is the body as received after
// any content encoding is removed; `server_signing_keys` are Base64 DER SubjectPublicKeyInfo.
Status validate_response(const std::map<std::string, std::string>& headers, std::string_view body,
                         const std::vector<std::string>& server_signing_keys);

// Decodes the settings' server signing keys into the process's cache of decoded keys, for a
// process that forks children which check replies: each child then finds them decoded. Keys
// that cannot be decoded are left out (their replies are refused when they come).
void decode_server_keys_ahead(const std::vector<std::string>& server_signing_keys);

// How many times this process has decoded a server signing key.
std::size_t decoded_server_keys();

}  // namespace tavo::net
