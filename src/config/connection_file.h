// The connection file: servers, organisation credentials and join key, as the administrator
// downloads it from the portal and places it in the agent root directory.
//
// It comes plain (ini text) or packed (zlib, then Base32; case, line breaks and blanks do not
// matter). The two credentials are AES-128-ECB ciphertexts under the deployment key. A wrong
// checksum or a server outside the organisation's domain ends the process with status 99, since
// the file has then been tampered with or points the credentials at a foreign host. The read
// itself only reports that: the result is marked `rejected` and the process's rejection
// handler runs, which in the service asks for its orderly stop with that status.
//
//   ConnectionConfigWithKey config = get_config_with_key(agent_root);
//   if (config.rejected) { /* the handler has run; nothing may be sent */ }
//   if (!config.server_host) { /* logged already: no usable connection file */ }
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "config/ini.h"
#include "config/server_host.h"  // host_in_domain, the domain rule of both servers

namespace tavo::config {

inline constexpr int kConnectionFileExitStatus = 99;
// Bigger files are refused unread; a real connection file is well under a kilobyte.
inline constexpr std::size_t kMaxConnectionFileBytes = 1 << 20;

struct ConnectionConfig {
  std::optional<std::string> server_host;  // "https://" + api_server
  std::optional<std::string> username;     // decrypted init1e: the organisation UUID
  std::optional<std::string> password;     // decrypted init2e
  std::optional<std::string> ws_server;
  std::optional<std::string> domain;  // where the servers, and the token's audience, must lie
  // The checksum or a server's domain was wrong (every value above is then absent).
  bool rejected = false;
};

struct ConnectionConfigWithKey : ConnectionConfig {
  std::optional<std::string> join_key;  // hex of a DER EC private key
};

// First existing connection file name in the agent root directory, in the fixed order.
std::optional<std::string> get_config_filename(const std::filesystem::path& agent_root);
bool has_config_file(const std::filesystem::path& agent_root);

// Every value is absent when the file is missing or unusable (the reason is logged). On a
// checksum or domain failure the rejection handler runs on the calling thread, and once it
// returns the result is `rejected` with all values absent.
ConnectionConfigWithKey get_config_with_key(const std::filesystem::path& agent_root);
ConnectionConfig get_config(const std::filesystem::path& agent_root);

// The same checks for the connection test: false instead of ending the process, and the join
// key must be present.
bool check_config(const IniDocument& doc);

// Unpacks the packed form. The inflated text is limited to kMaxConnectionFileBytes.
StatusOr<IniDocument> decode_config_file_content_base64(std::string_view content);

// Decrypts one init1e/init2e value with the deployment key (or the given Base64 key).
StatusOr<std::string> decrypt_python_agent_init(std::string_view value);
StatusOr<std::string> decrypt_python_agent_init(std::string_view value,
                                                std::string_view base64_key);

// What runs when a read finds the checksum or a server's domain wrong, on the reading thread
// and with kConnectionFileExitStatus. A process with threads of its own (the service) installs
// a handler that only asks its main thread for the orderly stop and returns at once; it must
// not block or take locks a reader may hold. Without a handler the process ends here: the logs
// are flushed and std::exit runs, which suits only a process whose reading thread is its only
// one. Passing an empty function removes the handler.
using RejectionHandler = std::function<void(int exit_status)>;
void set_connection_file_rejection_handler(RejectionHandler handler);

}  // namespace tavo::config
