// What the Linux collector reads from tools and system files: os-release, lsb_release, mounts,
// lsblk and lshw JSON, dmidecode, resolv.conf, resolvectl, the route table, `ip -j`, and the
// dpkg-query and rpm listings. The first byte picks the reader, the rest is its input.
#include "fuzz_support.h"
#include "inventory/linux/parse.h"

using namespace tavo;
namespace lc = tavo::inventory::linux_collector;

namespace {

// A fixed date, so that the outcome does not depend on the machine's time zone.
std::optional<std::string> fixed_date(std::int64_t seconds) {
  if (seconds < 0) return std::nullopt;
  return std::string("20240101");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_logging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto input = fuzz::pick_reader(data, size, 12);
  if (!input) return 0;
  std::string_view text = input->text;
  switch (input->reader) {
    case 0: {
      (void)lc::parse_os_release(text);
      auto ids = lc::os_release_ids(text);
      (void)lc::decide_package_family(ids, [](const std::string& p) { return p.size() % 2 == 0; });
      (void)lc::release_from_os_release(text);
      break;
    }
    case 1:
      (void)lc::parse_lsb_release(text);
      break;
    case 2: {
      // Mounts and lsblk together, as the disk classes join them.
      auto [mounts_text, lsblk_text] = fuzz::split_once(text, "\n\n");
      std::vector<lc::MountedVolume> volumes;
      for (auto& m : lc::parse_mounts(mounts_text)) {
        volumes.push_back({m, m.device.size() * 1024, m.mount_point.size() * 4096});
      }
      (void)lc::build_disk_classes(volumes, lc::parse_lsblk(lsblk_text));
      break;
    }
    case 3:
      (void)lc::parse_dmidecode(text);
      break;
    case 4:
      (void)lc::parse_lshw(text);
      break;
    case 5: {
      auto config = lc::parse_resolv_conf(text);
      (void)lc::uses_stub_resolver(config);
      break;
    }
    case 6:
      (void)lc::parse_resolvectl(text);
      break;
    case 7: {
      auto [route, interface] = fuzz::split_once(text, "\n\n");
      (void)lc::default_gateway(route, interface);
      break;
    }
    case 8:
      (void)lc::dhcp_enabled(text);
      break;
    case 9:
      (void)lc::parse_dpkg_query(text, fixed_date);
      break;
    case 10:
      (void)lc::parse_rpm_query(text, fixed_date);
      break;
    case 11:
      (void)lc::is_valid_address(text);
      break;
  }
  return 0;
}
