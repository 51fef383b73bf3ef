#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "inventory/fixtures.h"
#include "inventory/linux/parse.h"

namespace tavo::inventory::linux_collector {
namespace {

using testing::fixture;
using testing::ScopedTz;
using CapturedLogScope = test_support::CapturedLog;
using ::testing::ElementsAre;

TEST(PackageFamilyTest, IdsThenProgramsThenDatabasesDecide) {
  struct Case {
    const char* name;
    std::string os_release;
    std::set<std::string> files;
    PackageFamily expected;
  } cases[] = {
      {"ubuntu names debian",
       fixture("os-release.ubuntu2204"),
       {"/usr/bin/rpm"},
       PackageFamily::kDeb},
      {"debian", fixture("os-release.debian12"), {}, PackageFamily::kDeb},
      {"rocky names rhel",
       fixture("os-release.rocky9"),
       {"/usr/bin/dpkg", "/usr/bin/apt"},
       PackageFamily::kRpm},
      {"opensuse names suse", fixture("os-release.opensuse-leap"), {}, PackageFamily::kRpm},
      {"no os-release, apt and dpkg", "", {"/usr/bin/dpkg", "/usr/bin/apt"}, PackageFamily::kDeb},
      {"no os-release, dnf and rpm",
       "",
       {"/bin/dnf", "/usr/bin/rpm", "/usr/bin/dpkg"},
       PackageFamily::kRpm},
      {"tie, rpm database",
       "",
       {"/usr/bin/rpm", "/usr/bin/dpkg", "/var/lib/rpm/rpmdb.sqlite"},
       PackageFamily::kRpm},
      {"tie, dpkg database", "", {"/var/lib/dpkg/status"}, PackageFamily::kDeb},
      {"nothing", "ID=alpine\n", {}, PackageFamily::kNone},
  };
  for (const auto& c : cases) {
    auto exists = [&](const std::string& p) { return c.files.count(p) > 0; };
    EXPECT_EQ(decide_package_family(os_release_ids(c.os_release), exists), c.expected) << c.name;
  }
}

TEST(ReleaseTest, LsbReleaseAndItsOsReleaseFallbackGiveTheDescription) {
  EXPECT_EQ(parse_lsb_release(fixture("lsb_release.debian12"))["Description"],
            "Debian GNU/Linux 12 (bookworm)");
  auto r = release_from_os_release(fixture("os-release.rocky9"));
  EXPECT_EQ(r["Description"], "Rocky Linux 9.3 (Blue Onyx)");
  EXPECT_EQ(r["Distributor ID"], "Rocky");
  EXPECT_EQ(r["Release"], "9.3");
}

TEST(MountsTest, EscapedBlanksAreDecoded) {
  auto mounts = parse_mounts(fixture("mounts.debian"));
  ASSERT_EQ(mounts.size(), 7u);
  EXPECT_EQ(mounts[4].device, "/dev/sdb");
  EXPECT_EQ(mounts[4].mount_point, "/srv/backup disk");
  EXPECT_EQ(mounts[4].fs_type, "xfs");
}

std::vector<MountedVolume> volumes(std::initializer_list<Mount> mounts) {
  std::vector<MountedVolume> v;
  for (const auto& m : mounts) v.push_back({m, 1000, 5000});
  return v;
}

TEST(DiskClassesTest, DisksPartitionsAndAWholeDiskFileSystem) {
  auto c = build_disk_classes(volumes({{"/dev/nvme0n1p2", "/", "ext4"},
                                       {"/dev/nvme0n1p1", "/boot/efi", "vfat"},
                                       {"/dev/sdb", "/srv/backup disk", "xfs"}}),
                              parse_lsblk(fixture("lsblk.debian.json")));
  ASSERT_EQ(c.logical_disks.size(), 3u);
  EXPECT_EQ(c.logical_disks[0].dump(),
            R"({"DeviceID":"/","DeviceId":"/","FileSystem":"ext4","FreeSpace":"1000",)"
            R"("PNPDeviceId":"/dev/nvme0n1p2","Size":"5000"})");
  // The loop device and the DVD drive are no disks; indexes count every listed device.
  ASSERT_EQ(c.disk_drives.size(), 2u);
  EXPECT_EQ(c.disk_drives[0]["DeviceID"], "\\\\.\\PHYSICALDRIVE1");
  EXPECT_EQ(c.disk_drives[0]["Size"], "2000398934016");
  EXPECT_EQ(c.disk_drives[0]["InterfaceType"], "usb");
  EXPECT_EQ(c.disk_drives[1].dump(),
            R"({"DeviceID":"\\\\.\\PHYSICALDRIVE2","InterfaceType":"nvme","Manufacturer":null,)"
            R"("MediaType":"Fixed hard disk media","Model":"Samsung SSD 980 PRO 512GB",)"
            R"("PNPDeviceID":"/dev/nvme0n1","SerialNumber":"S5GXNX0T123456A",)"
            R"("Size":"512110190592","Status":"live"})");
  // Three partitions of disk 2, then the whole-disk file system as partition 0 of disk 1.
  std::vector<std::string> ids;
  for (const auto& p : c.disk_partitions) ids.push_back(p["DeviceId"]);
  EXPECT_THAT(ids, ElementsAre("Disk #2, Partition #0", "Disk #2, Partition #1",
                               "Disk #2, Partition #2", "Disk #1, Partition #0"));
  EXPECT_EQ(c.disk_partitions[3]["Size"], "2000398934016");
  EXPECT_EQ(c.disk_partitions[3]["DiskIndex"], 1);
  std::vector<std::string> links;
  for (const auto& l : c.logical_disk_to_partition)
    links.push_back(l["Antecedent"]["DeviceID"].get<std::string>() + " => " +
                    l["Dependent"]["DeviceID"].get<std::string>());
  EXPECT_THAT(links, ElementsAre("Disk #2, Partition #0 => /boot/efi", "Disk #2, Partition #1 => /",
                                 "Disk #1, Partition #0 => /srv/backup disk"));
  ASSERT_EQ(c.disk_drive_to_partition.size(), 4u);
  EXPECT_EQ(c.disk_drive_to_partition[3], disk_partition_template(1, 0));
}

TEST(DiskClassesTest, TemplateVariesOnlyInDiskAndPartitionNumbers) {
  json a = disk_partition_template(0, 0), b = disk_partition_template(3, 7);
  EXPECT_EQ(b["Antecedent"]["DeviceID"], "\\\\.\\PHYSICALDRIVE3");
  EXPECT_EQ(b["Antecedent"]["Name"], "\\\\.\\PHYSICALDRIVE3");
  EXPECT_EQ(b["Dependent"]["Caption"], "Disk #3, Partition #7");
  EXPECT_EQ(b["Antecedent"]["FirmwareRevision"], "2.0 ");
  for (auto* part : {"Antecedent", "Dependent"}) {
    for (auto& [key, value] : a[part].items()) {
      if (key == "DeviceID" || key == "Name" || key == "Caption") continue;
      EXPECT_EQ(b[part][key], value) << part << "." << key;
    }
  }
}

TEST(DiskClassesTest, OldLsblkTextSizesAndUnmountedPartitions) {
  auto c = build_disk_classes(
      volumes({{"/dev/sda1", "/boot", "xfs"}, {"/dev/mapper/rl-root", "/", "xfs"}}),
      parse_lsblk(fixture("lsblk.rhel8.json")));
  ASSERT_EQ(c.disk_drives.size(), 1u);
  EXPECT_EQ(c.disk_drives[0]["Size"], "53687091200");
  ASSERT_EQ(c.disk_partitions.size(), 2u);
  EXPECT_EQ(c.disk_partitions[1]["Size"], "52612300800");
  // "/" lives on a logical volume that is no partition: only /boot is linked.
  ASSERT_EQ(c.logical_disk_to_partition.size(), 1u);
  EXPECT_EQ(c.logical_disk_to_partition[0]["Dependent"]["DeviceID"], "/boot");
}

TEST(DiskClassesTest, ContainerWithOverlayRootAndFileMounts) {
  // The caller has left out the overlay (no device) and the bind-mounted files.
  auto c = build_disk_classes(volumes({{"/dev/sda1", "/data", "ext4"}}),
                              parse_lsblk(fixture("lsblk.container.json")));
  ASSERT_EQ(c.logical_disks.size(), 1u);
  ASSERT_EQ(c.disk_drives.size(), 1u);
  ASSERT_EQ(c.disk_partitions.size(), 1u);
  ASSERT_EQ(c.logical_disk_to_partition.size(), 1u);
  EXPECT_EQ(c.logical_disk_to_partition[0]["Dependent"]["DeviceID"], "/data");
}

TEST(DiskClassesTest, AMountPointThatIsNoUtf8IsListed) {
  // Directory names are bytes; one made under a Latin-1 locale is no UTF-8. Such a point is not
  // in lsblk either, so it goes through the search for whole-disk file systems.
  auto c = build_disk_classes(
      volumes({{"/dev/sdc1", "/srv/caf\xe9", "ext4"}, {"/dev/nvme0n1p2", "/", "ext4"}}),
      parse_lsblk(fixture("lsblk.debian.json")));
  ASSERT_EQ(c.logical_disks.size(), 2u);
  EXPECT_EQ(c.logical_disks[0]["DeviceID"], "/srv/caf\xe9");
}

TEST(DiskClassesTest, UnreadableLsblkStillListsTheMountedVolumes) {
  auto c = build_disk_classes(volumes({{"/dev/vda", "/", "ext4"}}), parse_lsblk("lsblk: oops"));
  EXPECT_EQ(c.logical_disks.size(), 1u);
  EXPECT_TRUE(c.disk_drives.empty());
  EXPECT_TRUE(c.disk_partitions.empty());
}

TEST(DmidecodeTest, SectionsByTypeWithTheirFields) {
  auto sections = parse_dmidecode(fixture("dmidecode.laptop"));
  ASSERT_EQ(sections.size(), 5u);
  EXPECT_EQ(sections[0].type, kDmiBios);
  EXPECT_EQ(sections[0].fields.at("Vendor"), "LENOVO");
  EXPECT_EQ(sections[0].fields.at("BIOS Revision"), "1.62");
  EXPECT_EQ(sections[0].fields.count("PCI is supported"), 0u);
  EXPECT_EQ(sections[1].type, kDmiSystem);
  EXPECT_EQ(sections[1].fields.at("UUID"), "4c4c4544-0042-3510-8051-b4c04f4d4a32");
  EXPECT_EQ(sections[2].type, kDmiProcessor);
  EXPECT_EQ(sections[2].title, "Processor Information");
  EXPECT_EQ(sections[2].fields.at("ID"), "C1 06 08 00 FF FB EB BF");
  EXPECT_EQ(sections[2].fields.at("Version"), "11th Gen Intel(R) Core(TM) i7-1165G7 @ 2.80GHz");
  EXPECT_EQ(sections[3].type, kDmiPortableBattery);
  EXPECT_EQ(sections[3].fields.at("Design Capacity"), "57000 mWh");
  EXPECT_TRUE(parse_dmidecode("/dev/mem: Permission denied\n").empty());
}

TEST(DmidecodeTest, KernelDmiFilesGiveBiosAndSystemSections) {
  auto sections = dmi_sections_from_sysfs({{"bios_vendor", "LENOVO\n"},
                                           {"bios_date", "08/29/2023\n"},
                                           {"bios_release", "1.62\n"},
                                           {"sys_vendor", "LENOVO\n"},
                                           {"product_name", "20XWCTO1WW\n"},
                                           {"product_serial", "\n"}});
  ASSERT_EQ(sections.size(), 2u);
  EXPECT_EQ(sections[0].type, kDmiBios);
  EXPECT_EQ(sections[0].fields.at("Vendor"), "LENOVO");
  EXPECT_EQ(sections[0].fields.at("BIOS Revision"), "1.62");
  EXPECT_EQ(sections[1].type, kDmiSystem);
  EXPECT_EQ(sections[1].fields.at("Product Name"), "20XWCTO1WW");
  EXPECT_EQ(sections[1].fields.count("Serial Number"), 0u);  // empty: as if absent
  EXPECT_EQ(sections[1].fields.count("UUID"), 0u);           // readable by root only
  EXPECT_TRUE(dmi_sections_from_sysfs({}).empty());
}

TEST(LshwTest, ListAndCommaSeparatedObjectsAreBothRead) {
  auto network = parse_lshw(fixture("lshw-network.debian"));
  ASSERT_EQ(network.size(), 2u);
  EXPECT_EQ(network[1]["logicalname"], "enp0s31f6");
  auto display = parse_lshw(fixture("lshw-display.debian"));
  ASSERT_EQ(display.size(), 1u);
  EXPECT_EQ(display[0]["product"], "TigerLake-LP GT2 [Iris Xe Graphics]");
  EXPECT_EQ(parse_lshw(R"({"id": "network", "logicalname": "eth0"})").size(), 1u);
  EXPECT_TRUE(parse_lshw("").empty());
  EXPECT_TRUE(parse_lshw("not json").empty());
}

TEST(AddressTest, ValidAddresses) {
  struct {
    const char* text;
    bool valid;
  } cases[] = {{"192.168.1.1", true}, {"0.0.0.0", true}, {"256.1.1.1", false},    {"1.2.3", false},
               {"1.2.3.4.5", false},  {"fd00::1", true}, {"fe80::1%eth0", false}, {"(null)", false},
               {"", false},           {"a.b.c.d", false}};
  for (const auto& c : cases) EXPECT_EQ(is_valid_address(c.text), c.valid) << c.text;
}

TEST(DnsTest, ResolvConfServersAndSearchDomains) {
  auto plain = parse_resolv_conf(fixture("resolv.conf.plain"));
  EXPECT_THAT(plain.servers, ElementsAre("10.0.0.2", "10.0.0.3"));
  EXPECT_THAT(plain.domains, ElementsAre("corp.example.com", "example.com", "lab.example.com"));
  EXPECT_FALSE(uses_stub_resolver(plain));
  EXPECT_TRUE(uses_stub_resolver(parse_resolv_conf(fixture("resolv.conf.stub"))));
}

TEST(DnsTest, ResolvectlServersOnOneLineAreSplit) {
  auto dns = parse_resolvectl(fixture("resolvectl.systemd252"));
  EXPECT_THAT(dns.servers, ElementsAre("192.168.178.1", "fd00::3681:c4ff:fe12:3456"));
  EXPECT_THAT(dns.domains, ElementsAre("fritz.box"));
}

TEST(DnsTest, OlderStatusListsOneServerPerLineWithoutDuplicates) {
  auto dns = parse_resolvectl(fixture("systemd-resolve.systemd237"));
  EXPECT_THAT(dns.servers, ElementsAre("10.1.0.1", "10.1.0.2"));
  EXPECT_TRUE(dns.domains.empty());  // "(null)" is no domain
}

TEST(RouteTest, DefaultGatewayOfAnInterface) {
  auto routes = fixture("route.debian");
  EXPECT_EQ(default_gateway(routes, "wlp0s20f3"), "192.168.178.1");
  EXPECT_EQ(default_gateway(routes, "enp0s31f6"), std::nullopt);
  EXPECT_EQ(default_gateway(routes, "wlp0s20f"), std::nullopt);
}

TEST(IpTest, DynamicFirstAddressMeansDhcp) {
  EXPECT_TRUE(dhcp_enabled(fixture("ip-address.wlp0s20f3.json")));
  EXPECT_FALSE(dhcp_enabled(fixture("ip-address.static.json")));
  EXPECT_FALSE(dhcp_enabled("[]"));
  EXPECT_FALSE(dhcp_enabled("Device \"x\" does not exist."));
}

std::optional<std::string> fake_date(std::int64_t seconds) { return "D" + std::to_string(seconds); }

TEST(SoftwareTest, DpkgReportsOnlyInstalledPackages) {
  CapturedLogScope log;
  auto records = parse_dpkg_query(fixture("dpkg-query.debian"), fake_date);
  std::vector<std::string> names;
  for (const auto& r : records) names.push_back(r["key"]);
  // "rc" (configuration left) and "iF" (half configured) are not installed.
  EXPECT_THAT(names, ElementsAre("bash", "libc6:amd64", "tzdata"));
  EXPECT_EQ(records[0].dump(),
            R"({"key":"bash","softwareName":"bash","softwareManufacturer":)"
            R"("Matthias Klose <doko@debian.org>","softwareVersion":"5.2.15-2+b2",)"
            R"("installDate":"D1700000000","systemComponent":null,"isMinorUpgrade":null,)"
            R"("parent":null,"parentDisplayName":null,"uninstallString":"bash","guid":"bash",)"
            R"("arch":"amd64","swClass":"Software"})");
  EXPECT_TRUE(records[2]["installDate"].is_null());
  EXPECT_TRUE(log.contains("get_dpkg_query_w: Failed to parse line: this line has no tabs at all"));
}

TEST(SoftwareTest, RpmVersionReleaseVendorAndInstallTime) {
  CapturedLogScope log;
  auto records = parse_rpm_query(fixture("rpm.rocky9"), fake_date);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0]["softwareVersion"], "5.1.8-6.el9_1");
  EXPECT_EQ(records[0]["softwareManufacturer"], "Rocky Enterprise Software Foundation");
  EXPECT_EQ(records[0]["arch"], "x86_64");
  EXPECT_EQ(records[0]["installDate"], "D1699999999");
  EXPECT_TRUE(records[2]["installDate"].is_null());
  EXPECT_TRUE(log.contains("get_rpm_query: Failed to parse line: broken\tline"));
  auto suse = parse_rpm_query(fixture("rpm.opensuse-leap"), fake_date);
  ASSERT_EQ(suse.size(), 1u);
  EXPECT_EQ(suse[0]["softwareManufacturer"], "SUSE LLC <https://www.suse.com/>");
}

TEST(SoftwareTest, LocalDatesAreDigits) {
  ScopedTz utc("UTC");
  EXPECT_EQ(local_date_digits(1700000000), "20231114");
  EXPECT_EQ(local_time_digits(1700000000), "20231114221320");
}

}  // namespace
}  // namespace tavo::inventory::linux_collector
