// The update lists the package tools print, read through the real listing steps with a host that
// answers every tool call from the input: `apt list --upgradable` with `apt-cache show`, `dnf
// check-update`, `zypper list-updates`, macOS's `softwareupdate -l`, and `softwareupdate
// --history` merged with the install history property list. The first byte picks the reader;
// where a reader takes two texts they are separated by "\n--\n".
#include <cstdlib>

#include "fuzz_support.h"
#include "inventory/macos_updates.h"
#include "inventory/package_updates.h"

using namespace tavo;
using inventory::json;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_logging();
  return 0;
}

namespace {

constexpr char kDnf[] = "/usr/bin/dnf";
constexpr char kZypper[] = "/usr/bin/zypper";

// Answers the listing call with `listing` and every other call (apt-cache show, dpkg --audit)
// with `details`.
class InputHost : public inventory::PackageHost, public platform::CommandRunner {
 public:
  InputHost(std::string_view listing, std::string_view details, int listing_exit,
            std::string present)
      : listing_(listing), details_(details), exit_(listing_exit), present_(std::move(present)) {}

  StatusOr<platform::CommandOutput> run(const platform::CommandSpec& spec) override {
    const auto& argv = spec.argv;
    bool listing = argv.size() > 1 &&
                   (argv[1] == "list" || argv[1] == "check-update" || argv[1] == "-l" ||
                    argv[1] == "--history" || (argv.size() > 2 && argv[2] == "list-updates"));
    if (listing) return platform::CommandOutput{.exit_code = exit_, .stdout_text = listing_};
    return platform::CommandOutput{.stdout_text = details_};
  }
  bool exists(const std::string& path) override { return path == present_; }
  std::optional<double> age_seconds(const std::string&) override { return 0; }

 private:
  std::string listing_;
  std::string details_;
  int exit_;
  std::string present_;
};

// What the update action sends: every record serialised as the transport does it.
void send(const json& records) {
  if (!records.is_array()) std::abort();
  (void)records.dump(-1, ' ', false, json::error_handler_t::replace);
}

void package_manager(std::string_view listing, std::string_view details, bool rpm,
                     const char* present, int listing_exit) {
  auto host = std::make_shared<InputHost>(listing, details, listing_exit, present);
  inventory::PackageTools tools;
  tools.dnf = {kDnf};
  tools.zypper = {kZypper};
  inventory::PackageUpdates updates(host, tools, rpm);
  auto list = updates.get_upgrades();
  if (!list.records) return;
  updates.extend_upgrade_info(list);
  send(*list.records);
  (void)updates.apt_upgrade_match(*list.records);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto input = fuzz::pick_reader(data, size, 6);
  if (!input) return 0;
  auto [first, second] = fuzz::split_once(input->text, "\n--\n");
  switch (input->reader) {
    case 0:
      package_manager(first, second, /*rpm=*/false, "", 0);
      break;
    case 1:  // dnf says "updates available" with exit code 100
      package_manager(first, second, /*rpm=*/true, kDnf, 100);
      break;
    case 2:
      package_manager(first, second, /*rpm=*/true, kZypper, 0);
      break;
    case 3: {
      auto host = std::make_shared<InputHost>(input->text, "", 0, "");
      inventory::MacUpdateSource source(host, {});
      auto available = source.get_available_os_updates();
      if (available.records) send(*available.records);
      break;
    }
    case 4: {
      auto plist = fuzz::scratch_dir() / "InstallHistory.plist";
      fuzz::write_file(plist, second);
      auto host = std::make_shared<InputHost>(first, "", 0, "");
      inventory::MacUpdateSource source(host, {.install_history = plist.string()});
      send(source.get_installed_os_updates());
      break;
    }
    case 5:
      if (auto date = inventory::parse_date(input->text); date && date->size() < 19) std::abort();
      break;
  }
  return 0;
}
