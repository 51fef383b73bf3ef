// A machine made of canned tool outputs and files, for the Linux collector.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "inventory/linux/linux_collector.h"

namespace tavo::inventory::testing {

// Tests fill the public members first; the collector's calls are then answered from them or from
// fixed values, not from the real machine. The mutex guards only the two records of what was run,
// so calls may come from several threads, but the maps must not be changed meanwhile.
class FakeLinuxSystem : public linux_collector::LinuxSystem {
 public:
  // The output of a command line (its words joined by blanks); any other command is missing.
  std::map<std::string, StatusOr<platform::CommandOutput>> commands;
  std::map<std::string, std::string> files;
  std::set<std::string> directories;
  std::vector<linux_collector::Ipv4Address> addresses;
  std::map<std::string, std::string> macs;
  std::pair<std::string, std::string> host{"host", ""};

  // A later call for the same command line replaces the earlier answer. A non-zero exit_code still
  // describes a command that ran; fails() is for one that gives no output at all.
  void output(const std::string& command_line, std::string text, int exit_code = 0) {
    commands.insert_or_assign(
        command_line,
        platform::CommandOutput{.exit_code = exit_code, .stdout_text = std::move(text)});
  }
  void fails(const std::string& command_line, std::string why) {
    commands.insert_or_assign(command_line, Status::Error(std::move(why)));
  }
  std::vector<std::vector<std::string>> ran() const {
    std::lock_guard lock(mu_);
    return ran_;
  }
  std::vector<std::string> environment_of(const std::string& program) const {
    std::lock_guard lock(mu_);
    return environments_.count(program) ? environments_.at(program) : std::vector<std::string>{};
  }

  StatusOr<platform::CommandOutput> run(const platform::CommandSpec& spec) override {
    std::string line;
    // The words "ip", "-j" and "addr" become the key "ip -j addr". Nothing is quoted, so a word
    // that contains a blank looks like two.
    for (const auto& a : spec.argv) line += (line.empty() ? "" : " ") + a;
    {
      // Recorded before the lookup, so ran() lists missing commands too. A program's environment
      // is that of its latest run, and argv must not be empty.
      std::lock_guard lock(mu_);
      ran_.push_back(spec.argv);
      environments_[spec.argv[0]] = spec.extra_environment;
    }
    auto it = commands.find(line);
    if (it == commands.end()) return Status::Error("not found: " + spec.argv[0]);
    return it->second;
  }
  std::optional<std::string> read_file(const std::string& path) override {
    auto it = files.find(path);
    return it == files.end() ? std::nullopt : std::optional(it->second);
  }
  // Parents of a listed file aren't implied: a directory has to be listed itself.
  bool exists(const std::string& path) override {
    return files.count(path) || directories.count(path);
  }
  bool is_directory(const std::string& path) override { return directories.count(path) > 0; }
  std::optional<linux_collector::DiskSpace> disk_space(const std::string& mount_point) override {
    if (mount_point == unreadable_mount) return std::nullopt;
    return linux_collector::DiskSpace{.free_bytes = 100, .total_bytes = 400};
  }
  std::vector<linux_collector::Ipv4Address> ipv4_addresses() override {
    // Failure is an exception here, unlike an empty list, which means no addresses.
    if (addresses_fail) throw std::runtime_error("getifaddrs: Too many open files");
    return addresses;
  }
  std::optional<std::string> mac_address(const std::string& interface) override {
    auto it = macs.find(interface);
    return it == macs.end() ? std::nullopt : std::optional(it->second);
  }
  // 16 GiB; the 64-bit type is needed, because 16 << 30 doesn't fit a 32-bit int.
  std::optional<std::uint64_t> total_memory_bytes() override { return std::uint64_t{16} << 30; }
  std::pair<std::string, std::string> hostname_and_domain() override { return host; }
  std::string program_bits() override { return "64bit"; }

  std::string unreadable_mount;
  bool addresses_fail = false;

 private:
  // mutable, because the const readers lock it as well.
  mutable std::mutex mu_;
  std::vector<std::vector<std::string>> ran_;
  std::map<std::string, std::vector<std::string>> environments_;
};

}  // namespace tavo::inventory::testing
