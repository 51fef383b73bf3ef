/*
 * Splits a text at its first colon into a name and a port, accepts each part only if it passes a
 * strict check of characters and length, and returns the name in lower case. The domain test sends
 * both its arguments through the same parser, so it compares normalised names and not raw text.
 */
#include "config/server_host.h"

#include <charconv>

#include "common/encoding.h"

namespace tavo::config {

namespace {

constexpr std::size_t kMaxLabel = 63;
constexpr std::size_t kMaxName = 253;

bool is_label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

bool is_host_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxName) return false;
  std::size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
    } else if (is_label_char(c) && ++label <= kMaxLabel) {
      continue;
    } else {
      return false;
    }
  }
  return label > 0;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5 ||
      text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  unsigned value = 0;
  // At most five digits get here, so the value is at most 99999 and the conversion cannot
  // overflow.
  std::from_chars(text.data(), text.data() + text.size(), value);
  if (value < 1 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<ServerHost> parse_server_host(std::string_view text) {
  std::string_view name = text;
  std::optional<std::uint16_t> port;
  if (std::size_t colon = text.find(':'); colon != std::string_view::npos) {
    port = parse_port(text.substr(colon + 1));
    if (!port) return std::nullopt;
    name = text.substr(0, colon);
  }
  if (!is_host_name(name)) return std::nullopt;
  return ServerHost{to_lower(name), port};
}

bool host_in_domain(std::string_view host, std::string_view domain) {
  auto server = parse_server_host(host);
  auto zone = parse_server_host(domain);
  if (!server || !zone) return false;
  if (zone->port && server->port != zone->port) return false;
  if (server->name == zone->name) return true;
  // The character before the suffix has to be a dot: for the zone example.com, api.example.com
  // passes and myexample.com does not. The size test comes first and keeps the index from going
  // below zero.
  return server->name.size() > zone->name.size() && server->name.ends_with(zone->name) &&
         server->name[server->name.size() - zone->name.size() - 1] == '.';
}

}  // namespace tavo::config
