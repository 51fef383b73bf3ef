/*
 * Turns lsof's one-field-per-line output into a list of ports for one protocol. The parser is a
 * small state machine: a process line sets the context, a file line opens a socket record, and
 * later lines fill it in. A record is judged only once the next file, the next process or the end
 * of the text shows that it is complete.
 */
#include "platform/macos/lsof_output.h"

#include <charconv>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace tavo::platform::macos_lsof {

namespace {

struct OpenFile {
  std::string type;      // "IPv4" / "IPv6"
  std::string protocol;  // "TCP" / "UDP"
  std::string name;
};

// The whole text must be a number from 0 to 65535, so the "*" of a socket without a port gives
// nothing.
std::optional<int> port_of(std::string_view text) {
  int port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || port < 0 ||
      port > 65535) {
    return std::nullopt;
  }
  return port;
}

// "127.0.0.1:631", "[::1]:631", "*:22", "10.0.0.2:5353->224.0.0.251:5353".
std::optional<std::pair<std::string, int>> local_end(std::string_view name, bool ipv6) {
  name = name.substr(0, name.find("->"));
  // The last colon splits host from port, since an IPv6 host has colons too: "[::1]:631" gives
  // "[::1]" and 631, and the brackets then come off.
  auto colon = name.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = port_of(name.substr(colon + 1));
  if (!port) return std::nullopt;
  std::string_view host = name.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  std::string address(host);
  if (address == "*") address = ipv6 ? "::" : "0.0.0.0";
  if (address.empty()) return std::nullopt;
  return std::pair{address, *port};
}

}  // namespace

std::vector<ListeningPort> parse_lsof_ports(std::string_view text, PortProtocol protocol) {
  const char* wanted = protocol == PortProtocol::kTcp ? "TCP" : "UDP";
  std::vector<ListeningPort> ports;
  std::set<std::pair<std::string, int>> seen;
  std::string command;
  std::optional<OpenFile> file;
  auto finish = [&] {
    if (!file || file->protocol != wanted) return;
    auto end = local_end(file->name, file->type == "IPv6");
    // Address and port together are the key, so the first process listed for a shared socket
    // becomes its owner.
    if (!end || !seen.insert(*end).second) return;
    ports.push_back(
        {.port = end->second,
         .address = end->first,
         .owner_known = true,
         .process_name = command.empty() ? std::nullopt : std::optional<std::string>(command)});
  };
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.empty()) continue;
    std::string_view value = line.substr(1);
    switch (line[0]) {
      case 'p':  // a new process: its files follow
        finish();
        file.reset();
        command.clear();
        break;
      case 'c':
        command = std::string(value);
        break;
      case 'f':  // a new file of the process
        finish();
        file = OpenFile{};
        break;
      case 't':
        if (file) file->type = std::string(value);
        break;
      case 'P':
        if (file) file->protocol = std::string(value);
        break;
      case 'n':
        if (file) file->name = std::string(value);
        break;
      default:
        break;
    }
  }
  // No further line closes the last socket, so it is added here.
  finish();
  return ports;
}

}  // namespace tavo::platform::macos_lsof
