/*
 * Lists listening TCP ports or UDP sockets from the kernel's text tables under /proc/net and names
 * the process behind each where it can. listening_ports reads the IPv4 and IPv6 tables through
 * parse_proc_net, gathers the socket inodes of the entries it keeps, and has owners_of look for
 * them in one walk over /proc before joining the two by inode. The walk comes after the tables, so
 * a socket closed in between stays in the result without an owner.
 */
#include <arpa/inet.h>
#include <dirent.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <unordered_map>
#include <unordered_set>

#include "platform/file_stream.h"
#include "platform/linux/proc_net.h"
#include "platform/listening_ports.h"

namespace tavo::platform {

namespace linux_proc {

namespace {

// The whole text must be hexadecimal: an empty field, a stray trailing character or a value over
// 32 bits fails.
bool hex_word(std::string_view text, std::uint32_t& word) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), word, 16);
  return ec == std::errc() && end == text.data() + text.size();
}

// "0100007F:1F90" -> ("127.0.0.1", 8080)
bool parse_endpoint(std::string_view text, bool ipv6, std::string& address, int& port) {
  auto colon = text.find(':');
  std::size_t words = ipv6 ? 4 : 1;
  // The address is 8 hex digits for IPv4 and 32 for IPv6; a missing colon gives npos and fails
  // here too, so the substr calls below stay in range.
  if (colon != words * 8) return false;
  std::uint32_t value[4] = {};
  for (std::size_t i = 0; i < words; ++i) {
    if (!hex_word(text.substr(i * 8, 8), value[i])) return false;
  }
  std::uint32_t port_value = 0;
  if (!hex_word(text.substr(colon + 1), port_value) || port_value > 65535) return false;
  char buffer[INET6_ADDRSTRLEN] = {};
  // The kernel prints each address word as a host-order number, so storing the parsed word
  // restores the network-order bytes inet_ntop expects. The port is printed as a plain number and
  // needs no swap: 1F90 is 8080.
  if (!::inet_ntop(ipv6 ? AF_INET6 : AF_INET, value, buffer, sizeof buffer)) return false;
  address = buffer;
  port = static_cast<int>(port_value);
  return true;
}

// Runs of spaces count as one separator. The views point into `line`, so they must not outlive its
// text.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

}  // namespace

std::vector<SocketEntry> parse_proc_net(std::string_view text, bool ipv6) {
  std::vector<SocketEntry> entries;
  bool heading = true;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a newline consumes the rest, which ends the loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (std::exchange(heading, false)) continue;
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...
    auto f = fields_of(line);
    // The inode is the tenth field, f[9]; a shorter line is skipped, as is one that does not
    // parse, without losing the others.
    if (f.size() < 10) continue;
    SocketEntry e;
    std::uint32_t state = 0;
    if (!parse_endpoint(f[1], ipv6, e.address, e.port) || !hex_word(f[3], state)) continue;
    e.state = static_cast<int>(state);
    auto [p, ec] = std::from_chars(f[9].data(), f[9].data() + f[9].size(), e.inode);
    if (ec != std::errc()) continue;
    entries.push_back(std::move(e));
  }
  return entries;
}

}  // namespace linux_proc

namespace {

std::string read_all(const std::string& path) {
  platform::InputFile in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct Owner {
  bool known = false;
  std::optional<std::string> name;
};

// Which process holds each of `inodes` open, found through the "socket:[inode]" links under
// /proc/*/fd. A process whose descriptors this process may not read names no owner.
std::unordered_map<std::uint64_t, Owner> owners_of(
    const std::unordered_set<std::uint64_t>& inodes) {
  std::unordered_map<std::uint64_t, Owner> owners;
  if (inodes.empty()) return owners;
  DIR* proc = ::opendir("/proc");
  if (!proc) return owners;
  char link[64];
  while (dirent* d = ::readdir(proc)) {
    // Process directories are the ones named by a number; this also passes over /proc/self, which
    // would repeat a process.
    if (d->d_name[0] < '1' || d->d_name[0] > '9') continue;
    std::string fd_dir = std::string("/proc/") + d->d_name + "/fd";
    DIR* fds = ::opendir(fd_dir.c_str());
    if (!fds) continue;
    std::optional<std::string> name;
    bool name_read = false;
    while (dirent* fd = ::readdir(fds)) {
      if (fd->d_name[0] == '.') continue;
      ssize_t n = ::readlinkat(::dirfd(fds), fd->d_name, link, sizeof link - 1);
      if (n <= 8 || std::strncmp(link, "socket:[", 8) != 0) continue;
      std::uint64_t inode = 0;
      // readlinkat adds no terminator, so the length bounds the parse: for "socket:[12345]" n is
      // 14, and the digits run from offset 8 up to the bracket at 13.
      auto [p, ec] = std::from_chars(link + 8, link + n - 1, inode);
      // A socket shared by several processes keeps the first one found.
      if (ec != std::errc() || !inodes.count(inode) || owners.count(inode)) continue;
      // The name is read at most once per process, and only when it holds a wanted socket.
      if (!name_read) {
        name_read = true;
        std::string comm = read_all(std::string("/proc/") + d->d_name + "/comm");
        if (!comm.empty() && comm.back() == '\n') comm.pop_back();
        if (!comm.empty()) name = comm;
      }
      owners[inode] = {true, name};
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  return owners;
}

}  // namespace

StatusOr<std::vector<ListeningPort>> listening_ports(PortProtocol protocol) {
  bool tcp = protocol == PortProtocol::kTcp;
  std::vector<linux_proc::SocketEntry> entries;
  for (bool ipv6 : {false, true}) {
    std::string path = std::string("/proc/net/") + (tcp ? "tcp" : "udp") + (ipv6 ? "6" : "");
    if (::access(path.c_str(), R_OK) != 0) continue;  // no IPv6 in this kernel
    for (auto& e : linux_proc::parse_proc_net(read_all(path), ipv6)) {
      // The state test applies to TCP alone; every UDP entry is kept.
      if (!tcp || e.state == linux_proc::kTcpListen) entries.push_back(std::move(e));
    }
  }
  std::unordered_set<std::uint64_t> inodes;
  for (const auto& e : entries) {
    // Inode 0 means no open socket file stands behind the entry, so there is nothing to look up.
    if (e.inode) inodes.insert(e.inode);
  }
  auto owners = owners_of(inodes);
  std::vector<ListeningPort> ports;
  ports.reserve(entries.size());
  for (auto& e : entries) {
    ListeningPort p{.port = e.port, .address = std::move(e.address)};
    if (auto it = owners.find(e.inode); it != owners.end()) {
      p.owner_known = true;
      p.process_name = it->second.name;
    }
    ports.push_back(std::move(p));
  }
  return ports;
}

}  // namespace tavo::platform
