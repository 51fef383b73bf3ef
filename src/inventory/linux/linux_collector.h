// The Linux collector: hardware classes from lsblk, the SMBIOS tables (dmidecode), lshw, ip,
// the resolver configuration and the kernel's routing table; software from dpkg or rpm.
// Everything it reads comes through `LinuxSystem`, so tests hand it canned tool outputs.
//
//   LinuxCollector collector(real_linux_system());
//   std::string hardware = collector.get_register_json();
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "inventory/collector.h"
#include "inventory/linux/parse.h"
#include "platform/command_runner.h"

namespace tavo::inventory::linux_collector {

struct Ipv4Address {
  std::string interface;
  std::string address;
  std::string netmask;
};

struct DiskSpace {
  std::uint64_t free_bytes = 0;
  std::uint64_t total_bytes = 0;
};

// What the collector reads from the machine.
class LinuxSystem {
 public:
  virtual ~LinuxSystem() = default;
  virtual StatusOr<platform::CommandOutput> run(const platform::CommandSpec& spec) = 0;
  virtual std::optional<std::string> read_file(const std::string& path) = 0;
  virtual bool exists(const std::string& path) = 0;
  virtual bool is_directory(const std::string& path) = 0;
  virtual std::optional<DiskSpace> disk_space(const std::string& mount_point) = 0;
  virtual std::vector<Ipv4Address> ipv4_addresses() = 0;
  // "AA:BB:CC:DD:EE:FF", from the kernel's interface hardware-address query.
  virtual std::optional<std::string> mac_address(const std::string& interface) = 0;
  virtual std::optional<std::uint64_t> total_memory_bytes() = 0;
  virtual std::pair<std::string, std::string> hostname_and_domain() = 0;
  // "64bit" or "32bit": the width of this program.
  virtual std::string program_bits() = 0;
};

std::unique_ptr<LinuxSystem> real_linux_system();

// The package-tool environment: DEBIAN_FRONTEND and DEBCONF_NONINTERACTIVE_SEEN set.
std::vector<std::string> apt_environment();

// From /etc/os-release, the package programs and the package databases.
PackageFamily detect_package_family(LinuxSystem& system);

// Logs a warning when `dpkg --audit` reports packages in an inconsistent state.
void _warn_if_dpkg_unhealthy(LinuxSystem& system);

class LinuxCollector : public Collector {
 public:
  explicit LinuxCollector(std::unique_ptr<LinuxSystem> system) : system_(std::move(system)) {}
  std::string get_register_json() override;
  nlohmann::ordered_json get_software_inventory() override;
  // The hardware list as a document (what get_register_json writes as text).
  json hardware_list();

  // Detected once per collector and then kept.
  PackageFamily package_family();
  bool _is_rpm_based() { return package_family() == PackageFamily::kRpm; }
  bool _is_deb_based() { return package_family() == PackageFamily::kDeb; }

 private:
  std::unique_ptr<LinuxSystem> system_;
  std::optional<PackageFamily> family_;
};

}  // namespace tavo::inventory::linux_collector
