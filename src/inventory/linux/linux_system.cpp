// The machine as the Linux collector sees it: programs through the command runner, files
// through close-on-exec streams, and the few kernel queries no tool is needed for.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <sstream>

#include "inventory/host_name.h"
#include "inventory/linux/linux_collector.h"
#include "platform/file_stream.h"
#include "platform/unique_fd.h"

namespace tavo::inventory {

// This factory is where the collector gets the real machine; it takes sole ownership of the system
// object.
std::unique_ptr<Collector> make_collector() {
  return std::make_unique<linux_collector::LinuxCollector>(linux_collector::real_linux_system());
}

// Detection runs afresh on each call, with a system object that is dropped on return. A machine of
// neither family gives an empty string, so a caller must test for that before using the result as
// a program name.
std::string package_family_tool() {
  auto system = linux_collector::real_linux_system();
  switch (linux_collector::detect_package_family(*system)) {
    case linux_collector::PackageFamily::kDeb:
      return "dpkg";
    case linux_collector::PackageFamily::kRpm:
      return "rpm";
    default:
      return "";
  }
}

namespace linux_collector {

namespace {

constexpr std::size_t kMaxFileBytes = 4u << 20;

class RealLinuxSystem : public LinuxSystem {
 public:
  StatusOr<platform::CommandOutput> run(const platform::CommandSpec& spec) override {
    return platform::system_command_runner()->run(spec);
  }

  std::optional<std::string> read_file(const std::string& path) override {
    platform::InputFile in(path);
    if (!in.is_open()) return std::nullopt;
    std::string text;
    char buf[65536];
    // The last chunk is usually shorter than the buffer: the read then reports failure while
    // `gcount()` still holds the bytes. Testing both keeps the tail of the file.
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
      text.append(buf, static_cast<size_t>(in.gcount()));
      // The limit is tested after the append, so a huge file is cut, not refused, and the text may
      // pass the limit by up to one buffer of 65536 bytes.
      if (text.size() > kMaxFileBytes) break;
    }
    return text;
  }

  bool exists(const std::string& path) override {
    // With an error code the query does not throw on, say, a directory it may not enter; the
    // answer is then false.
    std::error_code ec;
    return std::filesystem::exists(path, ec);
  }

  bool is_directory(const std::string& path) override {
    std::error_code ec;
    return std::filesystem::is_directory(path, ec);
  }

  std::optional<DiskSpace> disk_space(const std::string& mount_point) override {
    struct statvfs st {};
    if (::statvfs(mount_point.c_str(), &st) != 0) return std::nullopt;
    // `f_bavail` leaves out the blocks reserved for root, so free plus used can be less than the
    // total. Both counts are in units of `f_frsize`, and the cast makes the product 64 bits wide.
    return DiskSpace{.free_bytes = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize,
                     .total_bytes = static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize};
  }

  std::vector<Ipv4Address> ipv4_addresses() override {
    std::vector<Ipv4Address> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
      // An interface without an address has a null `ifa_addr`, so that test must come before the
      // family is read.
      if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
      char addr[INET_ADDRSTRLEN] = {}, mask[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, addr,
                  sizeof addr);
      // Without a netmask the zeroed buffer stays as it is and the record carries an empty string.
      if (a->ifa_netmask)
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_netmask)->sin_addr, mask,
                    sizeof mask);
      // The strings are copied here, because the names in the list die with `freeifaddrs`.
      out.push_back({a->ifa_name, addr, mask});
    }
    ::freeifaddrs(list);
    return out;
  }

  std::optional<std::string> mac_address(const std::string& interface) override {
    // The socket is only a handle for the ioctl and sends nothing.
    platform::UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock.valid()) return std::nullopt;
    ifreq req{};
    std::strncpy(req.ifr_name, interface.c_str(), IFNAMSIZ - 1);  // at most 15 bytes
    if (::ioctl(sock.get(), SIOCGIFHWADDR, &req) != 0) return std::nullopt;
    // Six pairs of hex digits and five colons are 17 characters, plus the terminating null.
    char text[18];
    const auto* b = reinterpret_cast<const unsigned char*>(req.ifr_hwaddr.sa_data);
    std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", b[0], b[1], b[2], b[3], b[4],
                  b[5]);
    return std::string(text);
  }

  std::optional<std::uint64_t> total_memory_bytes() override {
    struct sysinfo info {};
    if (::sysinfo(&info) != 0) return std::nullopt;
    // `totalram` is counted in units of `mem_unit` bytes, so it is no byte count until multiplied.
    return static_cast<std::uint64_t>(info.totalram) * info.mem_unit;
  }

  std::pair<std::string, std::string> hostname_and_domain() override {
    return get_hostname_and_domain();
  }

  // A pointer of 8 bytes gives "64bit"; a 32-bit build says "32bit" even on a 64-bit kernel.
  std::string program_bits() override { return std::to_string(sizeof(void*) * 8) + "bit"; }
};

}  // namespace

std::unique_ptr<LinuxSystem> real_linux_system() { return std::make_unique<RealLinuxSystem>(); }

}  // namespace linux_collector

}  // namespace tavo::inventory
