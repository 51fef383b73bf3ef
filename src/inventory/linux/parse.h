// The pure steps of the Linux collector: each turns what one tool prints, or one system file
// holds, into typed values or inventory records. Nothing here runs a program or reads a file,
// so every step is tested with fixtures of the tools' documented formats.
//
//   auto family = decide_package_family(os_release_ids(os_release_text), file_exists);
//   auto records = parse_dpkg_query(dpkg_output, local_date_digits);
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tavo::inventory::linux_collector {

using json = nlohmann::ordered_json;

// ---- distribution and package family

// KEY=value lines; surrounding double quotes of the value are removed.
std::map<std::string, std::string> parse_os_release(std::string_view text);

// The values of ID= and ID_LIKE=, lower-cased and split at blanks.
std::set<std::string> os_release_ids(std::string_view text);

enum class PackageFamily { kNone, kRpm, kDeb };

// The ids decide first (rhel, suse, fedora, opensuse: rpm; debian: deb), then which package
// programs exist, then which package database exists.
PackageFamily decide_package_family(const std::set<std::string>& ids,
                                    const std::function<bool(const std::string&)>& exists);

// "Key: value" lines of `lsb_release -a`.
std::map<std::string, std::string> parse_lsb_release(std::string_view text);

// The lsb_release keys made from os-release ("Distributor ID", "Description", "Release",
// "Codename").
std::map<std::string, std::string> release_from_os_release(std::string_view text);

// ---- disks

struct Mount {
  std::string device;
  std::string mount_point;
  std::string fs_type;
};

// /proc/self/mounts (fstab format: octal escapes such as \040 in the first two fields).
std::vector<Mount> parse_mounts(std::string_view text);

struct MountedVolume {
  Mount mount;
  std::optional<std::uint64_t> free_bytes, total_bytes;
};

// `lsblk --json --output-all --bytes`: the `blockdevices` list; empty when unreadable.
json parse_lsblk(std::string_view text);

struct DiskClasses {
  json logical_disks = json::array();
  json disk_drives = json::array();
  json disk_partitions = json::array();
  json logical_disk_to_partition = json::array();
  json disk_drive_to_partition = json::array();
};

// The five disk classes from the mounted volumes (loop devices and non-directories already
// left out by the caller) and the block devices of lsblk.
DiskClasses build_disk_classes(const std::vector<MountedVolume>& volumes, const json& blockdevices);

// One record of `Win32_DiskDriveToDiskPartition`: the fixed template with disk d, partition p.
json disk_partition_template(int disk, int partition);

// ---- SMBIOS

// One section of `dmidecode` output: its DMI type and its "Name: value" fields.
struct DmiSection {
  int type = -1;
  std::string title;
  std::map<std::string, std::string> fields;
};

// The text output of `dmidecode` (sections opened by "Handle 0x..., DMI type N, ...").
std::vector<DmiSection> parse_dmidecode(std::string_view text);

// The kernel's copy of the SMBIOS strings (/sys/class/dmi/id/<name>, the file name mapped to
// its content) as BIOS and System sections with dmidecode's field names. Readable without root
// and without dmidecode; it has no processor or battery sections.
std::vector<DmiSection> dmi_sections_from_sysfs(const std::map<std::string, std::string>& files);

// The files of /sys/class/dmi/id that dmi_sections_from_sysfs reads.
inline constexpr const char* kSysfsDmiFiles[] = {
    "bios_vendor",  "bios_version",    "bios_date",      "bios_release", "sys_vendor",
    "product_name", "product_version", "product_serial", "product_uuid"};

inline constexpr int kDmiBios = 0;
inline constexpr int kDmiSystem = 1;
inline constexpr int kDmiProcessor = 4;
inline constexpr int kDmiPortableBattery = 22;

// ---- lshw

// `lshw -json -c CLASS -quiet`: a list of entries. Older lshw prints the objects one after the
// other, separated by commas, without an enclosing list; both forms are read.
json parse_lshw(std::string_view text);

// ---- network

// True for four dotted numbers 0..255, or a text with ":" made only of hex digits and colons.
bool is_valid_address(std::string_view text);

struct DnsConfig {
  std::vector<std::string> servers;
  std::vector<std::string> domains;
};

DnsConfig parse_resolv_conf(std::string_view text);
// True when the first server is a local stub resolver.
bool uses_stub_resolver(const DnsConfig& config);
// `resolvectl status` (or `systemd-resolve --status`).
DnsConfig parse_resolvectl(std::string_view text);

// The default gateway of `interface` from /proc/net/route, as a dotted address.
std::optional<std::string> default_gateway(std::string_view proc_net_route,
                                           std::string_view interface);

// `ip -j address show IFACE`: whether its first address is dynamic (from DHCP).
bool dhcp_enabled(std::string_view ip_json);

// ---- software

// Local calendar date of Unix seconds as eight digits (YYYYMMDD).
using DateFormatter = std::function<std::optional<std::string>(std::int64_t)>;
std::optional<std::string> local_date_digits(std::int64_t unix_seconds);
// Local time of Unix seconds as fourteen digits (YYYYMMDDhhmmss).
std::optional<std::string> local_time_digits(std::int64_t unix_seconds);

// Lines of the dpkg-query and rpm formats below; bad lines are logged and skipped.
inline constexpr char kDpkgQueryFormat[] =
    "${Status}\\t${binary:Package}\\t${Version}\\t${binary:Summary}\\t${Maintainer}\\t"
    "${db:Status-Abbrev}\\t${Architecture}\\t${db-fsys:Last-Modified}\\n";
inline constexpr char kRpmQueryFormat[] =
    "%{NAME}\\t%{VERSION}-%{RELEASE}\\t%{SUMMARY}\\t%{VENDOR}\\t%{ARCH}\\t%{INSTALLTIME}\\n";

json parse_dpkg_query(std::string_view text, const DateFormatter& to_date = local_date_digits);
json parse_rpm_query(std::string_view text, const DateFormatter& to_date = local_date_digits);

// One software record in the key order of the inventory document.
json software_record(const std::string& name, const std::string& manufacturer,
                     const std::string& version, const json& install_date, const std::string& arch);

}  // namespace tavo::inventory::linux_collector
