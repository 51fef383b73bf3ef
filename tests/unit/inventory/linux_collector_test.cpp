#include "inventory/linux/linux_collector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "inventory/fake_linux_system.h"
#include "inventory/fixtures.h"
#include "support/test_util.h"

namespace tavo::inventory::linux_collector {
namespace {

using ::testing::ElementsAre;
using testing::FakeLinuxSystem;
using testing::fixture;
using ::testing::HasSubstr;

std::string dpkg_query_line() { return std::string("dpkg-query -W -f=") + kDpkgQueryFormat; }

std::vector<std::string> class_names(const json& hardware) {
  std::vector<std::string> names;
  for (auto& [k, v] : hardware.items()) names.push_back(k);
  return names;
}

const std::vector<std::string> kLinuxClasses = {"Win32_LogicalDisk",
                                                "Win32_DiskDrive",
                                                "Win32_DiskPartition",
                                                "Win32_LogicalDiskToPartition",
                                                "Win32_DiskDriveToDiskPartition",
                                                "Win32_BIOS",
                                                "Win32_ComputerSystem",
                                                "Win32_ComputerSystemProduct",
                                                "Win32_OperatingSystem",
                                                "Win32_PhysicalMemory",
                                                "Win32_Processor",
                                                "Win32_Battery",
                                                "Win32_VideoController",
                                                "Win32_NetworkAdapter",
                                                "Win32_NetworkAdapterConfiguration",
                                                "Win32_SoundDevice",
                                                "Win32_Printer",
                                                "Win32_PrinterConfiguration",
                                                "Win32_PrinterDriver",
                                                "Win32_DesktopMonitor"};

// A Debian laptop with every tool at hand.
std::unique_ptr<FakeLinuxSystem> debian_laptop() {
  auto s = std::make_unique<FakeLinuxSystem>();
  s->files["/proc/self/mounts"] = fixture("mounts.debian");
  s->files["/etc/os-release"] = fixture("os-release.debian12");
  s->files["/etc/resolv.conf"] = fixture("resolv.conf.stub");
  s->files["/proc/net/route"] = fixture("route.debian");
  s->files["/usr/sbin/ip"] = "";
  s->directories = {"/", "/boot/efi", "/srv/backup disk", "/snap/core20/2105"};
  s->output("lsblk --json --output-all --bytes", fixture("lsblk.debian.json"));
  s->output("dmidecode", fixture("dmidecode.laptop"));
  s->output("lshw -json -c display -quiet", fixture("lshw-display.debian"));
  s->output("lshw -json -c network -quiet", fixture("lshw-network.debian"));
  s->output("lsb_release -a", fixture("lsb_release.debian12"));
  s->output("stat -c %W /", "1700000000\n");
  s->output("resolvectl status", fixture("resolvectl.systemd252"));
  s->output("/usr/sbin/ip -j address show wlp0s20f3", fixture("ip-address.wlp0s20f3.json"));
  s->output("/usr/sbin/ip -j address show enp0s31f6", fixture("ip-address.static.json"));
  s->output(dpkg_query_line(), fixture("dpkg-query.debian"));
  s->output("dpkg --audit", "");
  s->addresses = {{"lo", "127.0.0.1", "255.0.0.0"},
                  {"wlp0s20f3", "192.168.178.42", "255.255.255.0"},
                  {"enp0s31f6", "10.20.30.40", "255.255.0.0"}};
  s->macs = {{"lo", "00:00:00:00:00:00"},
             {"wlp0s20f3", "A4:C3:F0:11:22:33"},
             {"enp0s31f6", "8C:8C:AA:BB:CC:DD"}};
  s->host = {"laptop", "corp.example"};
  return s;
}

// A container: overlay root, bind-mounted files, no DMI, no lshw, no lsblk.
std::unique_ptr<FakeLinuxSystem> container() {
  auto s = std::make_unique<FakeLinuxSystem>();
  s->files["/proc/self/mounts"] = fixture("mounts.container");
  s->files["/etc/os-release"] = fixture("os-release.debian12");
  s->files["/etc/resolv.conf"] = fixture("resolv.conf.plain");
  s->directories = {"/", "/data"};
  s->commands.insert_or_assign(
      "dmidecode",
      platform::CommandOutput{
          .exit_code = 1,
          .stderr_text = "/sys/firmware/dmi/tables/smbios_entry_point: Permission denied"});
  s->output("stat -c %W /", "0\n");
  s->addresses = {{"eth0", "172.17.0.2", "255.255.0.0"}};
  s->macs = {{"eth0", "02:42:AC:11:00:02"}};
  s->host = {"3f2a9c1b7d4e", ""};
  return s;
}

TEST(LinuxCollectorTest, DebianLaptopHasEveryClassInOrderWithItsValues) {
  test_support::CapturedLog log;
  LinuxCollector collector(debian_laptop());
  json hw = json::parse(collector.get_register_json());
  EXPECT_EQ(class_names(hw), kLinuxClasses);

  EXPECT_EQ(hw["Win32_LogicalDisk"].size(), 3u);  // the loop device and tmpfs are left out
  EXPECT_EQ(hw["Win32_DiskDrive"].size(), 2u);
  EXPECT_EQ(hw["Win32_BIOS"][0].dump(),
            R"({"Manufacturer":"LENOVO","Name":"08/29/2023","SMBIOSBIOSVersion":"1.62",)"
            R"("SerialNumber":"4c4c4544-0042-3510-8051-b4c04f4d4a32","Version":"LENOVO"})");
  EXPECT_EQ(hw["Win32_ComputerSystem"][0].dump(),
            R"({"DNSHostName":"laptop","Domain":"corp.example","Manufacturer":"LENOVO",)"
            R"("Model":"20XWCTO1WW"})");
  EXPECT_EQ(hw["Win32_ComputerSystemProduct"][0]["UUID"], "4c4c4544-0042-3510-8051-b4c04f4d4a32");
  EXPECT_EQ(hw["Win32_OperatingSystem"][0]["Caption"], "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(hw["Win32_OperatingSystem"][0]["BuildNumber"], 20348);
  EXPECT_EQ(hw["Win32_OperatingSystem"][0]["OSArchitecture"], "64bit");
  EXPECT_EQ(hw["Win32_OperatingSystem"][0]["InstallDate"].get<std::string>().size(), 14u);
  EXPECT_EQ(hw["Win32_PhysicalMemory"][0]["Capacity"], "17179869184");
  EXPECT_EQ(hw["Win32_Processor"][0].dump(),
            R"({"Description":"Central Processor","Manufacturer":"Intel(R) Corporation",)"
            R"("MaxClockSpeed":"4700 MHz","Name":"11th Gen Intel(R) Core(TM) i7-1165G7 @ 2.80GHz",)"
            R"("ProcessorId":"C1060800FFFBEBBF","Revision":0,"SocketDesignation":"CPU 0"})");
  EXPECT_EQ(hw["Win32_Battery"][0].dump(),
            R"({"Name":"5B10W13975","Status":"OK","BatteryStatus":0,)"
            R"("designCapacity":"57000 mWh","fullChargeCapacity":"57000 mWh"})");
  EXPECT_EQ(hw["Win32_VideoController"][0]["Caption"], "TigerLake-LP GT2 [Iris Xe Graphics]");

  // Loopback has no hardware address; the two others come in the system's order.
  ASSERT_EQ(hw["Win32_NetworkAdapter"].size(), 2u);
  EXPECT_EQ(hw["Win32_NetworkAdapter"][0].dump(),
            R"({"AdapterType":"Ethernet 802.3","MACAddress":"A4:C3:F0:11:22:33",)"
            R"("Manufacturer":"Intel Corporation","Name":"Wi-Fi 6 AX201",)"
            R"("NetConnectionID":"wlp0s20f3","PNPDeviceID":"PCI","PhysicalAdapter":true,)"
            R"("ServiceName":"wlp0s20f3"})");
  EXPECT_EQ(hw["Win32_NetworkAdapterConfiguration"][0].dump(),
            R"({"DHCPEnabled":true,"DefaultIPGateway":["192.168.178.1"],)"
            R"("DNSServerSearchOrder":["192.168.178.1","fd00::3681:c4ff:fe12:3456"],)"
            R"("DNSDomainSuffixSearchOrder":["fritz.box"],"IPAddress":["192.168.178.42"],)"
            R"("IPSubnet":["255.255.255.0"],"MACAddress":"A4:C3:F0:11:22:33",)"
            R"("ServiceName":"wlp0s20f3"})");
  EXPECT_EQ(hw["Win32_NetworkAdapterConfiguration"][1]["DHCPEnabled"], false);
  EXPECT_EQ(hw["Win32_NetworkAdapterConfiguration"][1]["DefaultIPGateway"], json::array({nullptr}));
  for (const char* empty : {"Win32_SoundDevice", "Win32_Printer", "Win32_PrinterConfiguration",
                            "Win32_PrinterDriver", "Win32_DesktopMonitor"})
    EXPECT_EQ(hw[empty], json::array()) << empty;
}

TEST(LinuxCollectorTest, ContainerWithoutDmiOrLshwStillHasEveryClassAndItsHostName) {
  test_support::CapturedLog log;
  LinuxCollector collector(container());
  json hw = json::parse(collector.get_register_json());
  EXPECT_EQ(class_names(hw), kLinuxClasses);
  // Only the data volume: the overlay has no device, the bind-mounted files are no directories.
  ASSERT_EQ(hw["Win32_LogicalDisk"].size(), 1u);
  EXPECT_EQ(hw["Win32_LogicalDisk"][0]["DeviceID"], "/data");
  EXPECT_EQ(hw["Win32_DiskDrive"], json::array());
  EXPECT_EQ(hw["Win32_ComputerSystem"][0]["DNSHostName"], "3f2a9c1b7d4e");
  EXPECT_EQ(hw["Win32_ComputerSystem"][0]["Manufacturer"], "N/A");
  EXPECT_EQ(hw["Win32_ComputerSystemProduct"][0]["UUID"], "N/A");
  EXPECT_TRUE(hw["Win32_BIOS"][0]["Manufacturer"].is_null());
  EXPECT_TRUE(hw["Win32_OperatingSystem"][0]["InstallDate"].is_null());
  // lsb_release is missing: the description comes from os-release.
  EXPECT_EQ(hw["Win32_OperatingSystem"][0]["Caption"], "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(hw["Win32_Processor"], json::array());
  EXPECT_EQ(hw["Win32_VideoController"], json::array());
  ASSERT_EQ(hw["Win32_NetworkAdapter"].size(), 1u);
  EXPECT_EQ(hw["Win32_NetworkAdapter"][0]["Manufacturer"], "Unknown");
  EXPECT_EQ(hw["Win32_NetworkAdapter"][0]["Name"], "eth0");
  EXPECT_EQ(hw["Win32_NetworkAdapterConfiguration"][0]["DNSServerSearchOrder"],
            json::array({"10.0.0.2", "10.0.0.3"}));
  EXPECT_TRUE(log.contains("dmidecode failed"));
  EXPECT_TRUE(log.contains("lshw -json -c display -quiet failed"));
  EXPECT_TRUE(log.contains("no processors found in dmi, trying lshw -json -c processor -quiet"));
  EXPECT_TRUE(log.contains("lsb_release not available, falling back to /etc/os-release"));
}

TEST(LinuxCollectorTest, ProcessorsFromLshwWhenDmiHasNone) {
  auto s = container();
  s->output("dmidecode", fixture("dmidecode.vm-no-processor"));
  s->output("lshw -json -c processor -quiet", fixture("lshw-processor.vm"));
  LinuxCollector collector(std::move(s));
  json hw = collector.hardware_list();
  EXPECT_EQ(hw["Win32_ComputerSystem"][0]["Manufacturer"], "QEMU");
  EXPECT_EQ(hw["Win32_BIOS"][0]["SMBIOSBIOSVersion"], nullptr);
  ASSERT_EQ(hw["Win32_Processor"].size(), 2u);
  EXPECT_EQ(hw["Win32_Processor"][0].dump(),
            R"({"Description":"AMD EPYC 7B13","Manufacturer":"Advanced Micro Devices [AMD]",)"
            R"("MaxClockSpeed":2000000000,"Name":"AMD EPYC 7B13","ProcessorId":"N/A",)"
            R"("Revision":0,"SocketDesignation":"CPU 0"})");
  EXPECT_EQ(hw["Win32_Processor"][1]["MaxClockSpeed"], nullptr);
  EXPECT_EQ(hw["Win32_Processor"][1]["SocketDesignation"], "CPU 1");
}

TEST(LinuxCollectorTest, WithoutDmidecodeTheKernelsDmiFilesNameTheMachine) {
  auto s = container();
  s->files["/sys/class/dmi/id/sys_vendor"] = "QEMU\n";
  s->files["/sys/class/dmi/id/product_name"] = "Standard PC (Q35 + ICH9, 2009)\n";
  s->files["/sys/class/dmi/id/bios_vendor"] = "SeaBIOS\n";
  LinuxCollector collector(std::move(s));
  json hw = collector.hardware_list();
  EXPECT_EQ(hw["Win32_ComputerSystem"][0]["Manufacturer"], "QEMU");
  EXPECT_EQ(hw["Win32_ComputerSystem"][0]["Model"], "Standard PC (Q35 + ICH9, 2009)");
  EXPECT_EQ(hw["Win32_BIOS"][0]["Manufacturer"], "SeaBIOS");
  EXPECT_EQ(hw["Win32_ComputerSystemProduct"][0]["UUID"], "N/A");
}

TEST(LinuxCollectorTest, AnUnreadableMountPointKeepsTheListWhole) {
  auto s = debian_laptop();
  s->unreadable_mount = "/boot/efi";
  LinuxCollector collector(std::move(s));
  json disks = collector.hardware_list()["Win32_LogicalDisk"];
  ASSERT_EQ(disks.size(), 3u);
  EXPECT_TRUE(disks[1]["FreeSpace"].is_null());
  EXPECT_EQ(disks[0]["FreeSpace"], "100");
}

TEST(LinuxCollectorTest, AFailingStepLeavesItsClassesEmptyAndTheOthersWhole) {
  test_support::CapturedLog log;
  auto s = debian_laptop();
  s->addresses_fail = true;
  LinuxCollector collector(std::move(s));
  json hw = json::parse(collector.get_register_json());
  EXPECT_EQ(class_names(hw), kLinuxClasses);
  EXPECT_EQ(hw["Win32_NetworkAdapter"], json::array());
  EXPECT_EQ(hw["Win32_NetworkAdapterConfiguration"], json::array());
  EXPECT_EQ(hw["Win32_DiskDrive"].size(), 2u);
  EXPECT_TRUE(log.contains("generate_network_inventory failed: getifaddrs: Too many open files"));
}

TEST(LinuxCollectorTest, StubResolverWithoutResolvectlKeepsTheResolvConfServers) {
  auto s = debian_laptop();
  s->commands.erase("resolvectl status");
  s->output("systemd-resolve --status", fixture("systemd-resolve.systemd237"));
  LinuxCollector collector(std::move(s));
  json config = collector.hardware_list()["Win32_NetworkAdapterConfiguration"][0];
  EXPECT_EQ(config["DNSServerSearchOrder"], json::array({"10.1.0.1", "10.1.0.2"}));
  // The older tool names no domain: the search domain of resolv.conf stays.
  EXPECT_EQ(config["DNSDomainSuffixSearchOrder"], json::array({"fritz.box"}));

  auto none = debian_laptop();
  none->commands.erase("resolvectl status");
  LinuxCollector fallback(std::move(none));
  EXPECT_EQ(
      fallback.hardware_list()["Win32_NetworkAdapterConfiguration"][0]["DNSServerSearchOrder"],
      json::array({"127.0.0.53"}));
}

TEST(LinuxCollectorTest, DpkgSoftwareWithTheHealthCheckAndTheNonInteractiveEnvironment) {
  test_support::CapturedLog log;
  auto s = debian_laptop();
  s->output("dpkg --audit", fixture("dpkg-audit.half-configured"));
  auto* system = s.get();
  LinuxCollector collector(std::move(s));
  json software = collector.get_software_inventory();
  ASSERT_EQ(software.size(), 3u);
  std::vector<std::string> programs;
  for (const auto& argv : system->ran()) programs.push_back(argv[0]);
  EXPECT_THAT(programs, ::testing::UnorderedElementsAre("dpkg", "dpkg-query"));
  for (const char* program : {"dpkg", "dpkg-query"}) {
    EXPECT_THAT(system->environment_of(program),
                ElementsAre("DEBIAN_FRONTEND=noninteractive", "DEBCONF_NONINTERACTIVE_SEEN=true"))
        << program;
  }
  EXPECT_THAT(log.text(),
              HasSubstr("warning dpkg audit found packages in an inconsistent state (dpkg "
                        "--configure may have crashed). Run 'dpkg --configure -a' to fix. "
                        "Details:\nThe following packages are only half configured"));
}

TEST(LinuxCollectorTest, RpmFamilyReadsRpmAndAFailingToolGivesAnEmptyList) {
  auto s = std::make_unique<FakeLinuxSystem>();
  s->files["/etc/os-release"] = fixture("os-release.rocky9");
  s->output(std::string("rpm -qa --queryformat ") + kRpmQueryFormat, fixture("rpm.rocky9"));
  LinuxCollector rocky(std::move(s));
  EXPECT_TRUE(rocky._is_rpm_based());
  EXPECT_EQ(rocky.get_software_inventory().size(), 3u);

  test_support::CapturedLog log;
  auto broken = std::make_unique<FakeLinuxSystem>();
  broken->files["/etc/os-release"] = fixture("os-release.debian12");
  broken->fails(dpkg_query_line(), "timed out after 120000 ms: dpkg-query");
  LinuxCollector debian(std::move(broken));
  EXPECT_TRUE(debian._is_deb_based());
  EXPECT_EQ(debian.get_software_inventory(), json::array());
  EXPECT_TRUE(log.contains("dpkg-query -W failed"));
}

}  // namespace
}  // namespace tavo::inventory::linux_collector
