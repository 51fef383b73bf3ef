// Server host names as the connection file and the server's tokens give them: a host name of
// letters, digits and "-" in "."-separated labels, optionally followed by ":" and a port. Nothing
// else is a host here, so a value that would add a path, query, fragment, user info or escape to
// the URL built from it ("evil.net/.example.com", "evil.net@api.example.com") can never pass as a
// name inside the organisation's domain.
//
//   if (!host_in_domain(api_server, domain)) { /* refuse the file or the token */ }
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavo::config {

struct ServerHost {
  std::string name;  // lower case
  std::optional<std::uint16_t> port;
};

// "name" or "name:port" with a port of 1 to 65535; std::nullopt for anything else, including
// empty labels ("a..b", a leading or trailing "."), labels over 63 characters and names over 253.
std::optional<ServerHost> parse_server_host(std::string_view text);

// True when both parse and `host` is `domain` or a name below it, in any letter case. A port on
// `host` does not matter unless `domain` names one too (a single server serving as the whole
// domain); then the ports must be equal.
bool host_in_domain(std::string_view host, std::string_view domain);

}  // namespace tavo::config
