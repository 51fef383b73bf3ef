/*
 * Turns text that the caller has already fetched from Linux tools and files into maps, structs and
 * JSON records. Nothing is kept between calls; file checks and date formatting come in as
 * callbacks. Input that does not parse is mostly skipped or becomes an empty result or null, so
 * one bad line costs one record and not the whole inventory. Most parsers stand alone and share
 * the small string and JSON helpers at the top. The disk part is the exception: it joins mounted
 * volumes to the lsblk tree, first by device path and then by mount point.
 */
#include "inventory/linux/parse.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <ctime>
#include <sstream>

#include "common/encoding.h"

namespace tavo::inventory::linux_collector {

namespace {

// The result is a view into the caller's buffer and must not outlive it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::vector<std::string> words_of(std::string_view s) {
  std::vector<std::string> words;
  std::istringstream in{std::string(s)};
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// Unlike `words_of`, this keeps empty parts, so there is always one part more than separators:
// "a\t\tb" gives three, and an empty text gives one empty part. The column counts of the package
// parsers rely on that.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  while (true) {
    auto at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) break;
    s.remove_prefix(at + 1);
  }
  return parts;
}

// One pair of double quotes is removed; escapes inside it stay as written. The length test keeps a
// lone quote from counting as both ends.
std::string unquote(std::string_view v) {
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  return std::string(v);
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// `substr` clamps to the text, so one shorter than the prefix just compares unequal.
bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

template <typename T>
void add_unique(std::vector<T>& list, const T& value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

// A number or text of lsblk as decimal text (lsblk prints sizes as numbers or strings).
json as_text(const json& v) {
  if (v.is_string()) return v;
  // The unsigned test comes first because `is_number_integer` is true for unsigned values too, and
  // one above the signed range would turn negative there.
  if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  // A fraction is cut off: 1.9 becomes "1".
  if (v.is_number()) return std::to_string(static_cast<std::int64_t>(v.get<double>()));
  return nullptr;
}

// A missing key and a value that is no object both give null, so callers can pass on whatever
// lsblk or ip printed without checking its shape first.
json field(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? json(nullptr) : *it;
}

std::string text_field(const json& obj, const char* key) {
  json v = field(obj, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

// lsblk 2.37+ lists every mount point of a device; older ones give one.
std::vector<std::string> mount_points_of(const json& device) {
  std::vector<std::string> points;
  json one = field(device, "mountpoint");
  if (one.is_string()) points.push_back(one.get<std::string>());
  // The same point may appear under both keys, hence the unique insert; null entries, which stand
  // for "not mounted", fail the string test.
  json many = field(device, "mountpoints");
  if (many.is_array()) {
    for (const auto& p : many)
      if (p.is_string()) add_unique(points, p.get<std::string>());
  }
  return points;
}

// Both numbers are zero-based positions in the lsblk arrays. Records refer to each other by this
// text, so partition records and both kinds of link must build it here.
std::string partition_caption(int d, int p) {
  return "Disk #" + std::to_string(d) + ", Partition #" + std::to_string(p);
}

json partition_record(int d, int p, const json& size) {
  return json{{"BootPartition", false},
              {"DeviceId", partition_caption(d, p)},
              {"DiskIndex", d},
              {"Size", as_text(size)}};
}

json logical_to_partition(int d, int p, const std::string& mount_point) {
  std::string caption = partition_caption(d, p);
  return json{{"Antecedent",
               {{"Caption", caption},
                {"CreationClassName", "Win32_DiskPartition"},
                {"Description", "GPT: Basic Data"},
                {"DeviceID", caption},
                {"Name", caption}}},
              {"Dependent", {{"Caption", mount_point}, {"DeviceID", mount_point}}}};
}

// The mount table writes blanks and backslashes inside a field as a backslash and three octal
// digits: "/mnt/My\040Disk" becomes "/mnt/My Disk", since octal 040 is 32, the space.
std::string unescape_mount_field(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // The length test makes sure that three characters follow the backslash before they are read.
    if (s[i] == '\\' && i + 4 <= s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1]))) {
      int v = 0;
      auto r = std::from_chars(s.data() + i + 1, s.data() + i + 4, v, 8);
      // All three characters must be octal digits. For "\089" the conversion stops at the 8, so
      // the backslash is copied as ordinary text.
      if (r.ec == std::errc() && r.ptr == s.data() + i + 4) {
        out.push_back(static_cast<char>(v));
        // Skips the three digits; the loop's own step passes the backslash.
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// The result depends on the time zone of the process. `strftime` returns 0 when the text does not
// fit, so a longer format needs a larger buffer.
std::optional<std::string> format_local(std::int64_t seconds, const char* format) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (!::localtime_r(&t, &tm)) return std::nullopt;
  char buf[32];
  if (std::strftime(buf, sizeof buf, format, &tm) == 0) return std::nullopt;
  return std::string(buf);
}

// The whole text, apart from blanks around it, must be the number: "12a" and an empty text give
// nullopt, not 12 or 0.
std::optional<std::int64_t> to_int64(std::string_view s) {
  s = trim(s);
  std::int64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

// ---------------------------------------------------------------- distribution

std::map<std::string, std::string> parse_os_release(std::string_view text) {
  std::map<std::string, std::string> values;
  for (auto line : lines_of(text)) {
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // Only the first '=' separates, so a value may contain more of them; when a key is repeated,
    // the last line wins.
    values[std::string(trim(line.substr(0, eq)))] = unquote(trim(line.substr(eq + 1)));
  }
  return values;
}

// The words of both keys go into one lower-case set, so a derivative is recognised by its parents:
// `ID=ubuntu` with `ID_LIKE=debian` gives {debian, ubuntu}.
std::set<std::string> os_release_ids(std::string_view text) {
  std::set<std::string> ids;
  for (auto line : lines_of(text)) {
    std::string_view value;
    if (starts_with(line, "ID="))
      value = line.substr(3);
    else if (starts_with(line, "ID_LIKE="))
      value = line.substr(8);
    else
      continue;
    std::string v = unquote(trim(value));
    // os-release also allows single quotes, which `unquote` leaves in place.
    if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') v = v.substr(1, v.size() - 2);
    for (auto& w : words_of(lower(v))) ids.insert(w);
  }
  return ids;
}

// Three kinds of evidence are tried in order: the distribution's own ids, the installed programs,
// then the package databases. A later one counts only when the earlier ones leave the matter open.
PackageFamily decide_package_family(const std::set<std::string>& ids,
                                    const std::function<bool(const std::string&)>& exists) {
  // Ids match as whole words, so "opensuse-leap" itself does not match, but its "suse" parent
  // does. The rpm names are tested first and win if a set names both families.
  for (const char* id : {"rhel", "suse", "fedora", "opensuse"})
    if (ids.count(id)) return PackageFamily::kRpm;
  if (ids.count("debian")) return PackageFamily::kDeb;
  // Each family scores 0 to 2. `/bin` and `/usr/bin` are often the same directory, so a program
  // found in either counts once. A Debian-like machine with the rpm tool added scores 1 to 2 and
  // is still deb.
  int rpm = (exists("/usr/bin/dnf") || exists("/bin/dnf")) +
            (exists("/usr/bin/rpm") || exists("/bin/rpm"));
  int deb = (exists("/usr/bin/apt") || exists("/bin/apt")) + exists("/usr/bin/dpkg");
  if (rpm != deb) return rpm > deb ? PackageFamily::kRpm : PackageFamily::kDeb;
  // Reached on a tie, including 0 to 0. If databases of both families exist, rpm wins.
  if (exists("/var/lib/rpm/rpmdb.sqlite") || exists("/var/lib/rpm/Packages"))
    return PackageFamily::kRpm;
  if (exists("/var/lib/dpkg/status")) return PackageFamily::kDeb;
  return PackageFamily::kNone;
}

std::map<std::string, std::string> parse_lsb_release(std::string_view text) {
  std::map<std::string, std::string> values;
  for (auto line : lines_of(text)) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // Cut at the first colon, so a description may contain colons itself.
    values[std::string(trim(line.substr(0, colon)))] = std::string(trim(line.substr(colon + 1)));
  }
  return values;
}

// Gives the same keys as the lsb_release output, so a caller can treat both maps alike. Only the
// first letter of the id is raised: "ubuntu" becomes "Ubuntu". Keys missing from the file yield
// empty strings.
std::map<std::string, std::string> release_from_os_release(std::string_view text) {
  auto os = parse_os_release(text);
  std::string id = os["ID"];
  if (!id.empty()) id[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(id[0])));
  return {{"Distributor ID", id},
          {"Description", os["PRETTY_NAME"]},
          {"Release", os["VERSION_ID"]},
          {"Codename", os["VERSION_CODENAME"]}};
}

// ---------------------------------------------------------------- disks

std::vector<Mount> parse_mounts(std::string_view text) {
  std::vector<Mount> mounts;
  for (auto line : lines_of(text)) {
    auto w = words_of(line);
    // Device, mount point and type are required; the options and numbers after them are ignored.
    if (w.size() < 3) continue;
    // The line is split before the fields are unescaped; the other way round, a blank in a mount
    // point would shift the columns.
    mounts.push_back({unescape_mount_field(w[0]), unescape_mount_field(w[1]), w[2]});
  }
  return mounts;
}

json parse_lsblk(std::string_view text) {
  json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  // Parsing without exceptions marks bad text as discarded. The result is an array in every case,
  // so callers can loop over it unchecked.
  if (doc.is_discarded() || !doc.is_object()) return json::array();
  json devices = field(doc, "blockdevices");
  return devices.is_array() ? devices : json::array();
}

// Only the drive name and the partition caption follow from `d` and `p`; the other values are
// constants, the same for every disk, and must not be read as measurements. For `d` = 0 the drive
// is "\\.\PHYSICALDRIVE0", the same name the disk drive record carries, which ties the two
// together.
json disk_partition_template(int d, int p) {
  const std::string drive = "\\\\.\\PHYSICALDRIVE" + std::to_string(d);
  const std::string caption = partition_caption(d, p);
  static constexpr char kSystemName[] = "TAVO-LINUX-HOST";
  return json{{"Antecedent",
               {{"BytesPerSector", 512},
                {"Capabilities", {3, 4}},
                {"CapabilityDescriptions", {"Random Access", "Supports Writing"}},
                {"Caption", "VMware Virtual disk SCSI Disk Device"},
                {"CreationClassName", "Win32_DiskDrive"},
                {"Description", "Disk drive"},
                {"DeviceID", drive},
                {"FirmwareRevision", "2.0 "},
                {"InterfaceType", "SCSI"},
                {"Manufacturer", "(Standard disk drives)"},
                {"MediaLoaded", true},
                {"MediaType", "Fixed hard disk media"},
                {"Model", "VMware Virtual disk SCSI Disk Device"},
                {"Name", drive},
                {"PNPDeviceID", "SCSI\\DISK&VEN_VMWARE&PROD_VIRTUAL_DISK\\4&1656F219&0&000000"},
                {"Partitions", 3},
                {"SCSIBus", 0},
                {"SCSILogicalUnit", 0},
                {"SCSIPort", 0},
                {"SCSITargetId", 0},
                {"SectorsPerTrack", 63},
                {"SerialNumber", "6000c29c6d3b0075466ea5cdca0ce9ee"},
                {"Size", "51539604480"},
                {"Status", "OK"},
                {"SystemCreationClassName", "Win32_ComputerSystem"},
                {"SystemName", kSystemName},
                {"TotalCylinders", "6266"},
                {"TotalHeads", 255},
                {"TotalSectors", "100663290"},
                {"TotalTracks", "1597830"},
                {"TracksPerCylinder", 255}}},
              {"Dependent",
               {{"BlockSize", "512"},
                {"BootPartition", false},
                {"Bootable", false},
                {"Caption", caption},
                {"CreationClassName", "Win32_DiskPartition"},
                {"Description", "GPT: Unknown"},
                {"DeviceID", caption},
                {"DiskIndex", 0},
                {"Index", 0},
                {"Name", caption},
                {"NumberOfBlocks", "1021952"},
                {"PNPDeviceID", nullptr},
                {"PrimaryPartition", false},
                {"Size", "523239424"},
                {"StartingOffset", "1048576"},
                {"SystemCreationClassName", "Win32_ComputerSystem"},
                {"SystemName", kSystemName},
                {"Type", "GPT: Unknown"}}}};
}

// Works in two passes. The first walks disks and their partitions and strikes each mount point it
// can link from `to_do`; the second looks up what is left among the top-level devices, for file
// systems without a partition table.
DiskClasses build_disk_classes(const std::vector<MountedVolume>& volumes,
                               const json& blockdevices) {
  DiskClasses out;
  std::vector<std::string> to_do;
  // An unknown size becomes null rather than "0", so it cannot be taken for a full or empty
  // volume.
  auto opt_text = [](const std::optional<std::uint64_t>& v) {
    return v ? json(std::to_string(*v)) : json(nullptr);
  };
  for (const auto& v : volumes) {
    out.logical_disks.push_back(json{{"DeviceID", v.mount.mount_point},
                                     {"DeviceId", v.mount.mount_point},
                                     {"FileSystem", v.mount.fs_type},
                                     {"FreeSpace", opt_text(v.free_bytes)},
                                     {"PNPDeviceId", v.mount.device},
                                     {"Size", opt_text(v.total_bytes)}});
    // A mount point can occur twice when one file system is mounted over another; it is still to
    // be linked once.
    add_unique(to_do, v.mount.mount_point);
  }
  // Mount points are bytes, not always UTF-8: a log line must not throw on them.
  spdlog::debug("mount_points_to_process: {}",
                json(to_do).dump(-1, ' ', false, json::error_handler_t::replace));

  // Finds the first volume of a device. A further mount point of the same device is not seen here
  // and stays in `to_do` for the second pass. The pointer refers into `volumes` and is valid for
  // this call only.
  auto mounted_at = [&](const std::string& device) -> const Mount* {
    for (const auto& v : volumes)
      if (v.mount.device == device) return &v.mount;
    return nullptr;
  };
  // Tells whether the point was still waiting, so the first pass links a mount point at most once.
  auto strike = [&](const std::string& point) {
    auto it = std::find(to_do.begin(), to_do.end(), point);
    if (it == to_do.end()) return false;
    to_do.erase(it);
    return true;
  };

  // Anything but an array counts as no devices; the logical disks above are still reported.
  const json devices = blockdevices.is_array() ? blockdevices : json::array();
  for (size_t i = 0; i < devices.size(); ++i) {
    const json& dev = devices[i];
    // The index counts skipped devices too: with loop0 before sda, sda is disk 1. The second pass
    // numbers the same way, so records of both passes agree.
    const int d = static_cast<int>(i);
    std::string path = text_field(dev, "path");
    if (path.find("/dev/loop") != std::string::npos || text_field(dev, "type") != "disk") continue;
    out.disk_drives.push_back(json{{"DeviceID", "\\\\.\\PHYSICALDRIVE" + std::to_string(d)},
                                   {"InterfaceType", field(dev, "tran")},
                                   {"Manufacturer", field(dev, "vendor")},
                                   {"MediaType", "Fixed hard disk media"},
                                   {"Model", field(dev, "model")},
                                   {"PNPDeviceID", field(dev, "path")},
                                   {"SerialNumber", field(dev, "serial")},
                                   {"Size", as_text(field(dev, "size"))},
                                   {"Status", field(dev, "state")}});
    json children = field(dev, "children");
    if (!children.is_array()) continue;
    for (size_t j = 0; j < children.size(); ++j) {
      const json& child = children[j];
      const int p = static_cast<int>(j);
      // Written before the mount lookup, so unmounted partitions such as swap are reported as
      // well.
      out.disk_partitions.push_back(partition_record(d, p, field(child, "size")));
      std::string child_path = text_field(child, "path");
      if (const Mount* m = mounted_at(child_path)) {
        if (strike(m->mount_point)) {
          out.logical_disk_to_partition.push_back(logical_to_partition(d, p, m->mount_point));
          spdlog::info("mount point found in lsblk: {} => removing from mount_points_to_process",
                       m->mount_point);
        } else {
          spdlog::debug(
              "partition {} mounted at {} but mount point was filtered out (likely a file mount)",
              child_path, m->mount_point);
        }
      } else {
        spdlog::warn("partition {} not found among the mounted file systems", child_path);
      }
      out.disk_drive_to_partition.push_back(disk_partition_template(d, p));
    }
  }

  if (!to_do.empty()) {
    spdlog::info(
        "mount points not found in lsblk: {}, try to find in blockdevices without partition table",
        json(to_do).dump(-1, ' ', false, json::error_handler_t::replace));
    for (const auto& point : std::vector<std::string>(to_do)) {
      for (size_t i = 0; i < devices.size(); ++i) {
        auto points = mount_points_of(devices[i]);
        if (std::find(points.begin(), points.end(), point) == points.end()) continue;
        const int d = static_cast<int>(i);
        // A disk formatted as a whole has no child to describe, so it is given a partition 0 of
        // its full size. If the second disk is mounted directly at /data, the link runs from "Disk
        // #1, Partition #0" to "/data".
        out.disk_partitions.push_back(partition_record(d, 0, field(devices[i], "size")));
        out.logical_disk_to_partition.push_back(logical_to_partition(d, 0, point));
        out.disk_drive_to_partition.push_back(disk_partition_template(d, 0));
      }
    }
  }
  return out;
}

// ---------------------------------------------------------------- SMBIOS

std::vector<DmiSection> parse_dmidecode(std::string_view text) {
  std::vector<DmiSection> sections;
  DmiSection* current = nullptr;
  bool want_title = false;
  for (auto line : lines_of(text)) {
    if (starts_with(line, "Handle 0x")) {
      auto at = line.find("DMI type ");
      sections.emplace_back();
      // Set again for each section, because growing the vector may move its elements and leave the
      // old pointer dangling.
      current = &sections.back();
      if (at != std::string_view::npos) {
        // Skips the nine characters of "DMI type ". From "Handle 0x0001, DMI type 1, 27 bytes" the
        // conversion reads 1 and stops at the comma; with no digits the type is -1.
        std::string_view rest = line.substr(at + 9);
        int type = -1;
        std::from_chars(rest.data(), rest.data() + rest.size(), type);
        current->type = type;
      }
      want_title = true;
      continue;
    }
    // Drops the banner that dmidecode prints before the first handle.
    if (!current) continue;
    if (want_title) {
      // The first non-blank line after the handle is the title, whatever its indentation, so it
      // must be taken before the field rules apply.
      if (!trim(line).empty()) {
        current->title = std::string(trim(line));
        want_title = false;
      }
      continue;
    }
    // Fields are indented by one tab; deeper lines continue a list-valued field.
    if (line.size() < 2 || line[0] != '\t' || line[1] == '\t') continue;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // `emplace` keeps the first value when a name is repeated within a section.
    current->fields.emplace(std::string(trim(line.substr(1, colon - 1))),
                            std::string(trim(line.substr(colon + 1))));
  }
  return sections;
}

// Builds sections with dmidecode's titles and field names from file contents keyed by file name,
// so code that reads sections need not know which source was used.
std::vector<DmiSection> dmi_sections_from_sysfs(const std::map<std::string, std::string>& files) {
  auto section = [&](int type, const char* title,
                     std::initializer_list<std::pair<const char*, const char*>> names) {
    DmiSection s{.type = type, .title = title};
    for (const auto& [file, field] : names) {
      auto it = files.find(file);
      if (it == files.end()) continue;
      std::string value(trim(it->second));
      // A blank file counts the same as a missing one.
      if (!value.empty()) s.fields[field] = value;
    }
    return s;
  };
  std::vector<DmiSection> sections;
  DmiSection bios = section(kDmiBios, "BIOS Information",
                            {{"bios_vendor", "Vendor"},
                             {"bios_version", "Version"},
                             {"bios_date", "Release Date"},
                             {"bios_release", "BIOS Revision"}});
  DmiSection system = section(kDmiSystem, "System Information",
                              {{"sys_vendor", "Manufacturer"},
                               {"product_name", "Product Name"},
                               {"product_version", "Version"},
                               {"product_serial", "Serial Number"},
                               {"product_uuid", "UUID"}});
  // A section without a single field is left out, so its presence means there is something to
  // read.
  if (!bios.fields.empty()) sections.push_back(std::move(bios));
  if (!system.fields.empty()) sections.push_back(std::move(system));
  return sections;
}

// ---------------------------------------------------------------- lshw

json parse_lshw(std::string_view text) {
  // Accepts one object, an array, or bare objects joined by commas, and returns an array of
  // objects for each. Empty or unreadable text gives an empty array.
  std::string_view body = trim(text);
  if (body.empty()) return json::array();
  json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded()) {
    // Objects one after the other with commas between them.
    doc = json::parse("[" + std::string(body) + "]", nullptr, false);
    if (doc.is_discarded()) return json::array();
  }
  if (doc.is_object()) return json::array({doc});
  if (!doc.is_array()) return json::array();
  json entries = json::array();
  // Entries that are not objects are dropped, so callers can look up keys in each one.
  for (auto& e : doc)
    if (e.is_object()) entries.push_back(e);
  return entries;
}

// ---------------------------------------------------------------- network

bool is_valid_address(std::string_view text) {
  if (text.empty()) return false;
  // A colon marks IPv6, where only the characters are checked, not the structure. An address with
  // a zone such as "fe80::1%eth0" is refused because of the '%'.
  if (text.find(':') != std::string_view::npos) {
    return std::all_of(text.begin(), text.end(), [](char c) {
      return c == ':' || std::isxdigit(static_cast<unsigned char>(c));
    });
  }
  auto parts = split(text, '.');
  if (parts.size() != 4) return false;
  for (auto p : parts) {
    // At most three digits means the conversion below cannot overflow; "256" gets that far and
    // fails the range test.
    if (p.empty() || p.size() > 3) return false;
    if (!std::all_of(p.begin(), p.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
      return false;
    int v = 0;
    std::from_chars(p.data(), p.data() + p.size(), v);
    if (v > 255) return false;
  }
  return true;
}

DnsConfig parse_resolv_conf(std::string_view text) {
  DnsConfig config;
  for (auto raw : lines_of(text)) {
    auto w = words_of(trim(raw));
    if (w.empty()) continue;
    if (starts_with(w[0], "nameserver")) {
      // The address is taken as written, without the check that `parse_resolvectl` applies. The
      // order of the file is kept, and `uses_stub_resolver` depends on it.
      if (w.size() > 1) config.servers.push_back(w[1]);
    } else if (starts_with(w[0], "search") || starts_with(w[0], "domain")) {
      // One line may name several domains; repeated lines add to the list rather than replace it.
      config.domains.insert(config.domains.end(), w.begin() + 1, w.end());
    }
  }
  return config;
}

bool uses_stub_resolver(const DnsConfig& config) {
  // Only the first server decides. A loopback address there means a local resolver such as
  // systemd-resolved answers, so the list does not show the upstream servers.
  return !config.servers.empty() &&
         (config.servers[0] == "127.0.0.53" || config.servers[0] == "127.0.0.1");
}

DnsConfig parse_resolvectl(std::string_view text) {
  DnsConfig config;
  // True while indented lines may still carry more servers; each line either keeps the block open
  // or closes it.
  bool in_servers = false;
  for (auto line : lines_of(text)) {
    std::string_view t = trim(line);
    if (starts_with(t, "DNS Servers:") || starts_with(t, "Current DNS Server:")) {
      in_servers = true;
      // Several servers may share the line; each valid one counts.
      for (auto& w : words_of(t.substr(t.find(':') + 1)))
        if (is_valid_address(w)) add_unique(config.servers, w);
      continue;
    }
    if (starts_with(t, "DNS Domain:") || starts_with(t, "Search Domains:")) {
      in_servers = false;
      std::string_view value = trim(t.substr(t.find(':') + 1));
      if (value.empty() || value == "(null)") continue;
      for (auto& w : words_of(value)) add_unique(config.domains, w);
      continue;
    }
    if (in_servers) {
      // Indentation is judged on the untrimmed line. An unindented heading such as "Link 2 (eth0)"
      // ends the block, while a blank line leaves it open.
      if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
        // A continuation line under "DNS Servers:" holds one more address; a line of the same
        // indentation that names another setting ("Key: value") closes the block.
        auto w = words_of(t);
        if (!w.empty() && is_valid_address(w[0])) {
          add_unique(config.servers, w[0]);
          continue;
        }
        // An IPv6 address contains colons but no colon followed by a blank, so this test does not
        // mistake one for a setting.
        if (t.find(": ") != std::string_view::npos || (!t.empty() && t.back() == ':'))
          in_servers = false;
      } else if (!t.empty()) {
        in_servers = false;
      }
    }
  }
  return config;
}

std::optional<std::string> default_gateway(std::string_view proc_net_route,
                                           std::string_view interface) {
  for (auto line : lines_of(proc_net_route)) {
    auto w = words_of(line);
    // The columns are interface, destination, gateway and flags. Destination zero is the default
    // route, and the flags must be exactly up (1) plus gateway (2). The heading line fails these
    // tests too.
    if (w.size() < 4 || w[0] != interface || w[1] != "00000000" || w[3] != "0003") continue;
    std::uint32_t gw = 0;
    auto r = std::from_chars(w[2].data(), w[2].data() + w[2].size(), gw, 16);
    if (r.ec != std::errc()) continue;
    // On a little-endian machine the kernel's hex number holds the first octet in its lowest byte:
    // "0101A8C0" gives C0, A8, 01, 01, which is 192.168.1.1.
    return std::to_string(gw & 0xff) + "." + std::to_string((gw >> 8) & 0xff) + "." +
           std::to_string((gw >> 16) & 0xff) + "." + std::to_string((gw >> 24) & 0xff);
  }
  return std::nullopt;
}

bool dhcp_enabled(std::string_view ip_json) {
  json doc = json::parse(ip_json, nullptr, false);
  if (doc.is_discarded() || !doc.is_array() || doc.empty()) return false;
  json info = field(doc[0], "addr_info");
  // The first address of the first interface decides, so the query should be for a single
  // interface. Kernel addresses with a limited lifetime, as DHCP gives them, are marked "dynamic";
  // without the mark the answer is false.
  if (!info.is_array() || info.empty()) return false;
  json dynamic = field(info[0], "dynamic");
  return dynamic.is_boolean() && dynamic.get<bool>();
}

// ---------------------------------------------------------------- software

std::optional<std::string> local_date_digits(std::int64_t unix_seconds) {
  // Eight digits in local time: second 0 is "19700101" in UTC but "19691231" in zones west of it.
  return format_local(unix_seconds, "%Y%m%d");
}

std::optional<std::string> local_time_digits(std::int64_t unix_seconds) {
  return format_local(unix_seconds, "%Y%m%d%H%M%S");
}

// The package name also serves as key, guid and uninstall string, so two architectures or versions
// of one package yield records with the same key.
json software_record(const std::string& name, const std::string& manufacturer,
                     const std::string& version, const json& install_date,
                     const std::string& arch) {
  return json{{"key", name},
              {"softwareName", name},
              {"softwareManufacturer", manufacturer},
              {"softwareVersion", version},
              {"installDate", install_date},
              {"systemComponent", nullptr},
              {"isMinorUpgrade", nullptr},
              {"parent", nullptr},
              {"parentDisplayName", nullptr},
              {"uninstallString", name},
              {"guid", name},
              {"arch", arch},
              {"swClass", "Software"}};
}

namespace {

// A date that is no number or cannot be formatted becomes null; the package itself is still
// reported.
json date_of(std::string_view seconds, const DateFormatter& to_date) {
  auto v = to_int64(seconds);
  if (!v) return nullptr;
  auto d = to_date(*v);
  return d ? json(*d) : json(nullptr);
}

}  // namespace

// The query must print eight tab-separated columns. Counted from 0, column 1 is the name, 2 the
// version, 4 the manufacturer, 5 the status, 6 the architecture and 7 the install time in Unix
// seconds; 0 and 3 only count towards the total.
json parse_dpkg_query(std::string_view text, const DateFormatter& to_date) {
  json records = json::array();
  for (auto line : lines_of(text)) {
    if (line.empty()) continue;
    auto f = split(line, '\t');
    // Empty columns count, so a package without a maintainer passes; a tab inside a value makes
    // nine columns and the line is skipped.
    if (f.size() != 8) {
      spdlog::warn("get_dpkg_query_w: Failed to parse line: {}", line);
      continue;
    }
    // The status is three characters, the last a blank when there is no error flag, so the
    // comparison needs that blank. Removed packages whose configuration remains ("rc ") are left
    // out.
    if (f[5] != "ii ") continue;
    records.push_back(software_record(std::string(f[1]), std::string(f[4]), std::string(f[2]),
                                      date_of(f[7], to_date), std::string(f[6])));
  }
  return records;
}

// Six columns here: 0 is the name, 1 the version, 3 the manufacturer, 4 the architecture and 5 the
// install time. There is no status column, so every well-formed line becomes a record. A change to
// the query format must be matched by these indexes.
json parse_rpm_query(std::string_view text, const DateFormatter& to_date) {
  json records = json::array();
  for (auto line : lines_of(text)) {
    if (line.empty()) continue;
    auto f = split(line, '\t');
    if (f.size() != 6) {
      spdlog::warn("get_rpm_query: Failed to parse line: {}", line);
      continue;
    }
    records.push_back(software_record(std::string(f[0]), std::string(f[3]), std::string(f[1]),
                                      date_of(f[5], to_date), std::string(f[4])));
  }
  return records;
}

}  // namespace tavo::inventory::linux_collector
