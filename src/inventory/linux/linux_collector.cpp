/*
 * Collects the hardware and software lists on Linux by running system tools and reading files
 * under /proc, /sys and /etc, all through a LinuxSystem object. Hardware comes in groups (disks,
 * system, network, and classes that stay empty here), which are collected partly in parallel and
 * then merged in a fixed order. Each group runs under a guard that swaps a failed group for empty
 * lists, so its keys survive. Several threads use the same LinuxSystem at once, so its methods
 * must allow concurrent calls. The software list comes from rpm or dpkg, depending on the detected
 * package family.
 */
#include "inventory/linux/linux_collector.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <future>

namespace tavo::inventory::linux_collector {

namespace {

using std::chrono::seconds;

// Limits for a single tool run, not for a whole group; the package limit covers the dpkg audit as
// well as the package queries.
constexpr auto kToolTimeout = seconds(30);
// lshw probes buses and may take long on large machines.
constexpr auto kLshwTimeout = seconds(60);
constexpr auto kPackageTimeout = seconds(120);

// Text of nothing but white space gives empty text, which the dpkg audit below relies on to tell
// that there is nothing to report.
std::string trimmed(std::string s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Output of a tool that ran and ended with status 0; otherwise the reason.
StatusOr<std::string> tool_output(LinuxSystem& system, platform::CommandSpec spec) {
  auto out = system.run(spec);
  if (!out.ok()) return out.status();
  // A tool that ran but ended badly takes the same error path as one that could not run, with its
  // error output as the reason, so callers need one check.
  if (out->exit_code != 0) {
    return Status::Error("exit status " + std::to_string(out->exit_code) + ": " +
                         trimmed(out->stderr_text));
  }
  return std::move(out->stdout_text);
}

// A failing lshw costs its entries and nothing more: callers loop over the empty list and use
// their fallback values.
json lshw_entries(LinuxSystem& system, const std::string& hw_class) {
  auto out = tool_output(
      system, {.argv = {"lshw", "-json", "-c", hw_class, "-quiet"}, .timeout = kLshwTimeout});
  if (!out.ok()) {
    spdlog::warn("lshw -json -c {} -quiet failed: {}", hw_class, out.message());
    return json::array();
  }
  return parse_lshw(*out);
}

// Takes a null from a missing key as well as a value of another type, and gives the fallback for
// both.
json text_or(const json& v, const char* fallback) { return v.is_string() ? v : json(fallback); }

json trimmed_text(const json& v) {
  return v.is_string() ? json(trimmed(v.get<std::string>())) : json("N/A");
}

// ---- disk classes

json disk_classes(LinuxSystem& system) {
  std::vector<MountedVolume> volumes;
  // /proc/self/mounts shows the mounts as this process sees them; the second path is a fallback.
  // If neither can be read, the volume list stays empty and lsblk is still asked.
  auto mounts_text = system.read_file("/proc/self/mounts");
  if (!mounts_text) mounts_text = system.read_file("/proc/mounts");
  for (const auto& m : parse_mounts(mounts_text.value_or(""))) {
    // rfind with position 0 is a prefix test: "/dev/sda1" passes, "tmpfs" and "proc" do not.
    if (m.device.rfind("/dev/", 0) != 0) continue;  // only file systems on a device
    // Loop devices present an image file as a disk, so they are no storage of their own.
    if (m.device.find("/dev/loop") != std::string::npos) continue;
    // A single file can be a mount point too, as with bind mounts in containers, and is no volume.
    if (!system.is_directory(m.mount_point)) {
      spdlog::debug("Skipping non-directory mount point: {}", m.mount_point);
      continue;
    }
    // An unreadable mount point keeps its record, without sizes.
    auto space = system.disk_space(m.mount_point);
    volumes.push_back({m, space ? std::optional(space->free_bytes) : std::nullopt,
                       space ? std::optional(space->total_bytes) : std::nullopt});
  }
  // Stays an empty list when lsblk fails, so build_disk_classes still receives the mounted
  // volumes.
  json blockdevices = json::array();
  auto lsblk = tool_output(
      system, {.argv = {"lsblk", "--json", "--output-all", "--bytes"}, .timeout = kToolTimeout});
  if (lsblk.ok()) {
    blockdevices = parse_lsblk(*lsblk);
  } else {
    spdlog::warn("lsblk failed: {}", lsblk.message());
  }
  DiskClasses c = build_disk_classes(volumes, blockdevices);
  return json{{"Win32_LogicalDisk", std::move(c.logical_disks)},
              {"Win32_DiskDrive", std::move(c.disk_drives)},
              {"Win32_DiskPartition", std::move(c.disk_partitions)},
              {"Win32_LogicalDiskToPartition", std::move(c.logical_disk_to_partition)},
              {"Win32_DiskDriveToDiskPartition", std::move(c.disk_drive_to_partition)}};
}

// The keys must match those disk_classes returns: this stands in for it after a failure, and a
// class missing here would then be missing from the document.
json empty_disk_classes() {
  return json{{"Win32_LogicalDisk", json::array()},
              {"Win32_DiskDrive", json::array()},
              {"Win32_DiskPartition", json::array()},
              {"Win32_LogicalDiskToPartition", json::array()},
              {"Win32_DiskDriveToDiskPartition", json::array()}};
}

// ---- system classes

std::string release_description(LinuxSystem& system) {
  // The tool's answer is preferred; /etc/os-release is read when the tool is missing, fails or
  // times out. If neither source is there, the result is empty text and not an error.
  auto lsb = tool_output(system, {.argv = {"lsb_release", "-a"}, .timeout = kToolTimeout});
  if (lsb.ok()) return parse_lsb_release(*lsb)["Description"];
  spdlog::warn("lsb_release not available, falling back to /etc/os-release");
  auto text = system.read_file("/etc/os-release");
  if (!text) {
    spdlog::warn("/etc/os-release not found");
    return {};
  }
  return release_from_os_release(*text)["Description"];
}

// Asks stat for the birth time of the path in seconds since 1970. Each failure gives null and a
// log entry, so the caller never sees an exception from a bad number.
json creation_date(LinuxSystem& system, const std::string& path) {
  auto out = tool_output(system, {.argv = {"stat", "-c", "%W", path}, .timeout = kToolTimeout});
  if (!out.ok()) {
    spdlog::warn("get_creation_date {} failed: {}", path, out.message());
    return nullptr;
  }
  long long seconds = 0;
  try {
    // stoll throws on text that does not start with a number and on one out of range; both end in
    // the handler below.
    seconds = std::stoll(trimmed(*out));
  } catch (const std::exception&) {
    spdlog::warn("get_creation_date {} failed: {}", path, trimmed(*out));
    return nullptr;
  }
  constexpr long long k2005 = 1104537600;  // 2005-01-01T00:00:00Z
  // stat prints 0 when the file system does not know the birth time, and 0 is below the limit, so
  // it becomes null and not a date in 1970.
  if (seconds < k2005) {
    spdlog::info("creation date of {} is too old or unknown: {}", path, seconds);
    return nullptr;
  }
  auto digits = local_time_digits(seconds);
  return digits ? json(*digits) : json(nullptr);
}

// The result points into `dmi`, so the vector must outlive it and stay unchanged while it is used.
// Null means there is no section of this type, which dmi_value accepts.
const std::map<std::string, std::string>* first_section(const std::vector<DmiSection>& dmi,
                                                        int type) {
  for (const auto& s : dmi)
    if (s.type == type) return &s.fields;
  return nullptr;
}

// A missing section and a missing key are treated alike. The fallback is "N/A" unless the caller
// passes a null pointer, which gives JSON null.
json dmi_value(const std::map<std::string, std::string>* fields, const char* key,
               const char* fallback = "N/A") {
  if (fields) {
    auto it = fields->find(key);
    if (it != fields->end()) return it->second;
  }
  return fallback ? json(fallback) : json(nullptr);
}

json system_classes(LinuxSystem& system) {
  // The tools are independent; they run side by side.
  auto dmi_f = std::async(std::launch::async, [&] {
    // The tasks capture `system` by reference. That holds even when this function leaves by an
    // exception, because the destructor of a future from std::async waits for its task.
    return tool_output(system, {.argv = {"dmidecode"}, .timeout = kToolTimeout});
  });
  auto display_f = std::async(std::launch::async, [&] { return lshw_entries(system, "display"); });
  auto release_f = std::async(std::launch::async, [&] { return release_description(system); });
  auto install_f = std::async(std::launch::async, [&] { return creation_date(system, "/"); });
  auto [host, domain] = system.hostname_and_domain();

  std::vector<DmiSection> dmi;
  auto dmi_text = dmi_f.get();
  if (dmi_text.ok()) {
    dmi = parse_dmidecode(*dmi_text);
  } else {
    spdlog::warn("dmidecode failed: {}", dmi_text.message());
    // Without the tool (or root) the kernel still shows the BIOS and system strings.
    std::map<std::string, std::string> files;
    for (const char* name : kSysfsDmiFiles) {
      // Files that cannot be read are left out of the map, so a partly readable directory still
      // gives what it has.
      if (auto text = system.read_file(std::string("/sys/class/dmi/id/") + name))
        files[name] = *text;
    }
    dmi = dmi_sections_from_sysfs(files);
    if (!dmi.empty()) spdlog::info("SMBIOS strings read from /sys/class/dmi/id");
  }
  // Take these pointers after `dmi` has its final value; assigning to it or adding sections later
  // would leave them dangling.
  const auto* bios = first_section(dmi, kDmiBios);
  const auto* sys = first_section(dmi, kDmiSystem);

  json out;
  out["Win32_BIOS"] =
      json::array({json{{"Manufacturer", dmi_value(bios, "Vendor", nullptr)},
                        {"Name", dmi_value(bios, "Release Date", nullptr)},
                        {"SMBIOSBIOSVersion", dmi_value(bios, "BIOS Revision", nullptr)},
                        {"SerialNumber", dmi_value(sys, "UUID", nullptr)},
                        {"Version", dmi_value(bios, "Vendor", nullptr)}}});
  out["Win32_ComputerSystem"] = json::array({json{{"DNSHostName", host},
                                                  {"Domain", domain},
                                                  {"Manufacturer", dmi_value(sys, "Manufacturer")},
                                                  {"Model", dmi_value(sys, "Product Name")}}});
  // A missing UUID appears in two forms here: null as IdentifyingNumber and "N/A" as UUID.
  out["Win32_ComputerSystemProduct"] =
      json::array({json{{"IdentifyingNumber", dmi_value(sys, "UUID", nullptr)},
                        {"Name", dmi_value(sys, "Product Name")},
                        {"UUID", dmi_value(sys, "UUID")}}});
  // The two get() calls wait for the tasks started above. An exception from either comes out here
  // and makes the whole group empty, not just this class.
  out["Win32_OperatingSystem"] = json::array({json{{"BuildNumber", 20348},
                                                   {"CSDVersion", nullptr},
                                                   {"Caption", release_f.get()},
                                                   {"InstallDate", install_f.get()},
                                                   {"OSArchitecture", system.program_bits()},
                                                   {"OSLanguage", 0},
                                                   {"OperatingSystemSKU", 0},
                                                   {"ServicePackMajorVersion", 0},
                                                   {"ServicePackMinorVersion", 0}}});
  // The total memory is reported as one module, with the capacity as decimal text: 8 GiB gives
  // "8589934592". An unknown size is null.
  auto memory = system.total_memory_bytes();
  out["Win32_PhysicalMemory"] =
      json::array({json{{"Capacity", memory ? json(std::to_string(*memory)) : json(nullptr)},
                        {"DeviceLocator", "RAM slot #0"},
                        {"Manufacturer", "Memory"}}});

  json processors = json::array();
  int n = 0;
  for (const auto& s : dmi) {
    if (s.type != kDmiProcessor) continue;
    // Returns text in both cases, so the get<std::string>() on the ID below cannot fail on the
    // type.
    auto value = [&](const char* key) -> json {
      auto it = s.fields.find(key);
      return it == s.fields.end() ? json("N/A") : json(trimmed(it->second));
    };
    std::string id = value("ID").get<std::string>();
    // Removes the blanks between the bytes of the ID: "54 06 05 00" becomes "54060500". The
    // fallback "N/A" has none and passes unchanged.
    id.erase(std::remove(id.begin(), id.end(), ' '), id.end());
    processors.push_back(json{{"Description", value("Type")},
                              {"Manufacturer", value("Manufacturer")},
                              {"MaxClockSpeed", value("Max Speed")},
                              {"Name", value("Version")},
                              {"ProcessorId", id},
                              {"Revision", 0},
                              {"SocketDesignation", "CPU " + std::to_string(n++)}});
  }
  // Reached when dmidecode failed or listed no processor. The counter `n` is still 0 then, so the
  // sockets start at "CPU 0" here too.
  if (processors.empty()) {
    spdlog::warn("no processors found in dmi, trying lshw -json -c processor -quiet");
    for (const auto& e : lshw_entries(system, "processor")) {
      json product = trimmed_text(e.value("product", json()));
      // lshw's product text serves as both description and name. The capacity is passed on as lshw
      // gives it, with null when it is absent, unlike the trimmed text of the DMI path.
      processors.push_back(json{{"Description", product},
                                {"Manufacturer", trimmed_text(e.value("vendor", json()))},
                                {"MaxClockSpeed", e.value("capacity", json())},
                                {"Name", product},
                                {"ProcessorId", "N/A"},
                                {"Revision", 0},
                                {"SocketDesignation", "CPU " + std::to_string(n++)}});
    }
  }
  out["Win32_Processor"] = std::move(processors);

  // A machine without a battery section gets an empty list. A field missing from a section becomes
  // null here, not "N/A" as for processors.
  json batteries = json::array();
  for (const auto& s : dmi) {
    if (s.type != kDmiPortableBattery) continue;
    auto get = [&](const char* key) -> json {
      auto it = s.fields.find(key);
      return it == s.fields.end() ? json(nullptr) : json(it->second);
    };
    batteries.push_back(json{{"Name", get("Name")},
                             {"Status", "OK"},
                             {"BatteryStatus", 0},
                             {"designCapacity", get("Design Capacity")},
                             {"fullChargeCapacity", get("Design Capacity")}});
  }
  out["Win32_Battery"] = std::move(batteries);

  json video = json::array();
  for (const auto& e : display_f.get()) {
    // An entry without a product name keeps its record with "N/A" in the three text fields, so the
    // number of records matches the number of lshw entries.
    json product = text_or(e.value("product", json()), "N/A");
    video.push_back(
        json{{"Name", product}, {"Caption", product}, {"Description", product}, {"AdapterRAM", 0}});
  }
  out["Win32_VideoController"] = std::move(video);
  return out;
}

// Must name the same classes as system_classes fills, for the same reason as empty_disk_classes.
json empty_system_classes() {
  json out;
  for (const char* c : {"Win32_BIOS", "Win32_ComputerSystem", "Win32_ComputerSystemProduct",
                        "Win32_OperatingSystem", "Win32_PhysicalMemory", "Win32_Processor",
                        "Win32_Battery", "Win32_VideoController"})
    out[c] = json::array();
  return out;
}

// ---- network classes

DnsConfig dns_configuration(LinuxSystem& system) {
  DnsConfig config;
  if (auto text = system.read_file("/etc/resolv.conf")) {
    config = parse_resolv_conf(*text);
  } else {
    spdlog::warn("Failed to read /etc/resolv.conf");
  }
  // With systemd-resolved, resolv.conf may name just the local stub address. Otherwise the file's
  // own servers are the answer and no tool is run.
  if (!uses_stub_resolver(config)) return config;
  spdlog::debug("Detected systemd-resolved stub resolver, querying actual DNS servers");
  // systemd-resolve is the older name of resolvectl. A command that fails, or whose output yields
  // no servers, passes the turn to the next.
  for (auto argv : {std::vector<std::string>{"resolvectl", "status"},
                    std::vector<std::string>{"systemd-resolve", "--status"}}) {
    auto out = tool_output(system, {.argv = argv, .timeout = kToolTimeout});
    if (!out.ok()) continue;
    DnsConfig resolved = parse_resolvectl(*out);
    if (resolved.servers.empty()) continue;
    spdlog::debug("Retrieved DNS from systemd-resolved: {}",
                  json(resolved.servers).dump(-1, ' ', false, json::error_handler_t::replace));
    config.servers = resolved.servers;
    // The servers are replaced in any case, but search domains from resolv.conf stay when the tool
    // reports none.
    if (!resolved.domains.empty()) config.domains = resolved.domains;
    return config;
  }
  spdlog::debug("Could not retrieve DNS from systemd-resolved");
  return config;
}

json network_classes(LinuxSystem& system) {
  auto lshw_f = std::async(std::launch::async, [&] { return lshw_entries(system, "network"); });
  auto dns_f = std::async(std::launch::async, [&] { return dns_configuration(system); });
  // Read once for all interfaces; default_gateway picks the line for each name later. Without the
  // file every gateway is null.
  auto routes = system.read_file("/proc/net/route");
  if (!routes) spdlog::warn("getDefaultGateway failed");
  // The full path is preferred because /usr/sbin may be absent from the PATH of a service;
  // otherwise the bare name is left to the search path.
  const std::string ip = system.exists("/usr/sbin/ip") ? "/usr/sbin/ip" : "ip";

  // Keeps an address together with its running DHCP query. The future makes it movable but not
  // copyable, hence the std::move when it is added to the list.
  struct Found {
    Ipv4Address address;
    std::string mac;
    std::future<bool> dhcp;
  };
  std::vector<Found> found;
  for (auto& a : system.ipv4_addresses()) {
    auto mac = system.mac_address(a.interface);
    // Leaves out interfaces without a hardware address; the loopback interface reports all zeros.
    if (!mac || *mac == "00:00:00:00:00:00") continue;
    // The name and the tool path are captured by value, because the task outlives this pass of the
    // loop and `a` with it. One task per address lets the slow tool runs overlap.
    auto dhcp = std::async(std::launch::async, [&system, ip, name = a.interface] {
      auto out = tool_output(
          system, {.argv = {ip, "-j", "address", "show", name}, .timeout = kToolTimeout});
      if (!out.ok()) {
        spdlog::warn("{} -j address show  {}: {}", ip, name, out.message());
        return false;
      }
      return dhcp_enabled(*out);
    });
    found.push_back({a, *mac, std::move(dhcp)});
  }
  json lshw = lshw_f.get();
  DnsConfig dns = dns_f.get();

  json adapters = json::array(), configurations = json::array();
  for (auto& f : found) {
    const std::string& name = f.address.interface;
    json entry = json::object();
    // The first lshw entry with this logical name supplies vendor and product. With no match
    // `entry` stays an empty object, so the adapter is still listed, with "Unknown" as
    // manufacturer and the interface name as its name.
    for (const auto& e : lshw) {
      if (e.value("logicalname", json()) == json(name)) {
        entry = e;
        break;
      }
    }
    auto gateway = routes ? default_gateway(*routes, name) : std::nullopt;
    // Waits for this interface's query; false also stands for a query that failed.
    bool dhcp = f.dhcp.get();
    adapters.push_back(json{{"AdapterType", "Ethernet 802.3"},
                            {"MACAddress", f.mac},
                            {"Manufacturer", text_or(entry.value("vendor", json()), "Unknown")},
                            {"Name", text_or(entry.value("product", json()), name.c_str())},
                            {"NetConnectionID", name},
                            {"PNPDeviceID", "PCI"},
                            {"PhysicalAdapter", true},
                            {"ServiceName", name}});
    // The gateway list has exactly one element, which is null when no default route was found, so
    // it is never empty. DNS servers and suffixes are system-wide here and repeat in each record.
    configurations.push_back(
        json{{"DHCPEnabled", dhcp},
             {"DefaultIPGateway", json::array({gateway ? json(*gateway) : json(nullptr)})},
             {"DNSServerSearchOrder", dns.servers},
             {"DNSDomainSuffixSearchOrder", dns.domains},
             {"IPAddress", json::array({f.address.address})},
             {"IPSubnet", json::array({f.address.netmask})},
             {"MACAddress", f.mac},
             {"ServiceName", name}});
  }
  return json{{"Win32_NetworkAdapter", std::move(adapters)},
              {"Win32_NetworkAdapterConfiguration", std::move(configurations)}};
}

// Stands in for network_classes after a failure, so both must name the same classes.
json empty_network_classes() {
  return json{{"Win32_NetworkAdapter", json::array()},
              {"Win32_NetworkAdapterConfiguration", json::array()}};
}

// Classes with no Linux source here. The lists are empty in any case, which is why hardware_list
// passes this function both as the step and as its own fallback.
json other_classes() {
  json out;
  for (const char* c : {"Win32_SoundDevice", "Win32_Printer", "Win32_PrinterConfiguration",
                        "Win32_PrinterDriver", "Win32_DesktopMonitor"})
    out[c] = json::array();
  return out;
}

// Runs one step; a failure is logged under the step's name and yields its classes empty, so
// the document always has every class.
json guarded(const char* name, const std::function<json()>& step,
             const std::function<json()>& empty) {
  // Exceptions thrown inside a step's own async tasks arrive here as well, through get() on their
  // futures. Partial results of a failed step are dropped in favour of the empty form.
  try {
    return step();
  } catch (const std::exception& ex) {
    spdlog::error("{} failed: {}", name, ex.what());
  } catch (...) {
    spdlog::error("{} failed", name);
  }
  return empty();
}

// Moves the values out of `part`. New keys go to the end in their order, and a key already present
// has its value replaced.
void merge(json& into, json&& part) {
  for (auto& [k, v] : part.items()) into[k] = std::move(v);
}

json dpkg_software(LinuxSystem& system) {
  // The audit only reads the database, as the query does: both run at once, and the audit's
  // warning is logged before the package list is read.
  auto audit = std::async(std::launch::async, [&system] { _warn_if_dpkg_unhealthy(system); });
  auto out =
      tool_output(system, {.argv = {"dpkg-query", "-W", std::string("-f=") + kDpkgQueryFormat},
                           .timeout = kPackageTimeout,
                           .extra_environment = apt_environment()});
  // Waiting before the check below means an audit warning is logged even when the query failed,
  // which is when it helps most.
  audit.get();
  if (!out.ok()) {
    spdlog::error("dpkg-query -W failed: {}", out.message());
    return json::array();
  }
  return parse_dpkg_query(*out);
}

// A failed query is logged and gives an empty list, the same outcome as in dpkg_software.
json rpm_software(LinuxSystem& system) {
  auto out = tool_output(system, {.argv = {"rpm", "-qa", "--queryformat", kRpmQueryFormat},
                                  .timeout = kPackageTimeout});
  if (!out.ok()) {
    spdlog::error("rpm -qa failed: {}", out.message());
    return json::array();
  }
  return parse_rpm_query(*out);
}

}  // namespace

// Keeps debconf from asking questions, which nobody could answer in a background run and which
// would hold the tool until its timeout.
std::vector<std::string> apt_environment() {
  return {"DEBIAN_FRONTEND=noninteractive", "DEBCONF_NONINTERACTIVE_SEEN=true"};
}

// An unreadable os-release leaves the ids empty, and the decision then has just the file probe
// passed as a callback to go on.
PackageFamily detect_package_family(LinuxSystem& system) {
  std::set<std::string> ids;
  if (auto text = system.read_file("/etc/os-release")) {
    ids = os_release_ids(*text);
  } else {
    spdlog::debug("Could not read /etc/os-release");
  }
  return decide_package_family(ids, [&](const std::string& p) { return system.exists(p); });
}

// Detected on first use and kept for the life of the collector. The member is set without a lock,
// so the first call must not overlap with another one; the hardware path in this class does not
// use it.
PackageFamily LinuxCollector::package_family() {
  if (!family_) family_ = detect_package_family(*system_);
  return *family_;
}

void _warn_if_dpkg_unhealthy(LinuxSystem& system) {
  // Calls run directly and not tool_output, because the findings are in the standard output and
  // must be reported whatever the exit status is.
  auto out = system.run({.argv = {"dpkg", "--audit"},
                         .timeout = kPackageTimeout,
                         .extra_environment = apt_environment()});
  if (!out.ok()) return;  // no dpkg here
  std::string text = trimmed(out->stdout_text);
  if (text.empty()) return;
  spdlog::warn(
      "dpkg audit found packages in an inconsistent state (dpkg --configure may have crashed). "
      "Run 'dpkg --configure -a' to fix. Details:\n{}",
      text);
}

// Disks and network run on their own threads while the system group uses the calling one. The
// guard sits inside each task, so a failing step cannot throw out of get() and take the other
// groups with it.
json LinuxCollector::hardware_list() {
  spdlog::info("load hardware_inventory");
  LinuxSystem& system = *system_;
  auto disks = std::async(std::launch::async, [&] {
    return guarded(
        "generate_disk_drives", [&] { return disk_classes(system); }, empty_disk_classes);
  });
  auto network = std::async(std::launch::async, [&] {
    return guarded(
        "generate_network_inventory", [&] { return network_classes(system); },
        empty_network_classes);
  });
  json systems = guarded(
      "generate_bios_computersystem_inventory", [&] { return system_classes(system); },
      empty_system_classes);
  json hardware = json::object();
  // The merge order fixes the order of the classes in the document, whichever group finishes
  // first.
  merge(hardware, disks.get());
  merge(hardware, std::move(systems));
  merge(hardware, network.get());
  merge(hardware, guarded("generate_other_inventory", other_classes, other_classes));
  spdlog::info("end");
  return hardware;
}

std::string LinuxCollector::get_register_json() {
  // Tools and kernel files can deliver bytes that are not UTF-8; the replace handler turns them
  // into replacement characters where the strict mode would throw.
  return hardware_list().dump(4, ' ', false, json::error_handler_t::replace);
}

json LinuxCollector::get_software_inventory() {
  try {
    // Anything not rpm-based takes the dpkg path, including a system with neither tool: dpkg-query
    // then fails, which is logged, and the list is empty.
    return _is_rpm_based() ? rpm_software(*system_) : dpkg_software(*system_);
  } catch (const std::exception& ex) {
    spdlog::error("get_software_inventory failed: {}", ex.what());
    return json::array();
  }
}

}  // namespace tavo::inventory::linux_collector
