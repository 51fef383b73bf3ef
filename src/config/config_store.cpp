/*
 * Keeps the options of an ini file in memory as doc_ and writes the whole document back when a
 * change is accepted. The public methods that use doc_ or has_config_file_ run under mu_. load
 * takes no lock itself, so its caller must hold mu_; the constructor need not, as no other thread
 * can know the object yet.
 */
#include "config/config_store.h"

#include <spdlog/spdlog.h>

#include <system_error>

#include "platform/files.h"

namespace tavo::config {

namespace fs = std::filesystem;

ConfigStore::ConfigStore(fs::path file) : file_(std::move(file)) { load(); }

void ConfigStore::load() {
  std::error_code ec;
  if (!fs::exists(file_, ec)) {
    spdlog::debug("Configuration file {} does not exist", file_.string());
    return;
  }
  spdlog::debug("Loading configuration from {}", file_.string());
  // Set before the read, so the flag stands for a file that exists, even one that cannot be read
  // or parsed. In those cases doc_ keeps what it held before.
  has_config_file_ = true;
  auto content = read_small_file(file_);
  if (!content.ok()) {
    spdlog::error("could not read configuration file: {}", content.message());
    return;
  }
  auto parsed = IniDocument::parse(*content, IniDocument::kFoldToLower);
  if (!parsed.ok()) {
    spdlog::error("could not parse configuration file {}: {}", file_.string(), parsed.message());
    return;
  }
  doc_ = std::move(*parsed);
}

Status ConfigStore::set(std::string_view key, std::string_view value, std::string_view section) {
  std::lock_guard lock(mu_);
  if (Status valid = doc_.set(section, key, value); !valid.ok()) {
    return Status::Error(fmt::format("not written to {}: {}", file_.string(), valid.message()));
  }
  Status written = write_file_atomically(file_, doc_.to_string());
  if (written.ok()) has_config_file_ = true;
  return written;
}

std::optional<std::string> ConfigStore::get(std::string_view key, std::string_view section) const {
  std::lock_guard lock(mu_);
  return doc_.get(section, key);
}

// Takes no lock because the other get does; mu_ is not recursive, so locking here as well would
// deadlock.
std::string ConfigStore::get(std::string_view key, std::string_view section,
                             std::string_view fallback) const {
  return get(key, section).value_or(std::string(fallback));
}

ConfigStore::AllValues ConfigStore::get_all(const AllValues& defaults) const {
  std::lock_guard lock(mu_);
  // Later writes win: an option that is 1 in `defaults` and 2 in the file ends as 2, and one found
  // only in `defaults` stays.
  AllValues all = defaults;
  for (const auto& section : doc_.sections()) {
    for (const auto& [key, value] : doc_.items(section)) all[section][key] = value;
  }
  for (const auto& [key, value] : doc_.defaults()) all[std::string(kDefaultSection)][key] = value;
  return all;
}

void ConfigStore::refresh_from_file() {
  std::lock_guard lock(mu_);
  std::error_code ec;
  // A missing file leaves the values loaded earlier and the flag as they are.
  if (fs::exists(file_, ec)) load();
}

bool ConfigStore::has_config_file() const {
  std::lock_guard lock(mu_);
  return has_config_file_;
}

Status write_file_atomically(const fs::path& path, std::string_view content, fs::perms mode) {
  return platform::write_file_atomically(path, content, mode);
}

Status create_directory_if_not_exists(const fs::path& directory) {
  std::error_code ec;
  // Creates missing parents too; a directory that already exists does not set `ec`.
  fs::create_directories(directory, ec);
  if (ec) {
    return Status::Error(
        fmt::format("cannot create directory {}: {}", directory.string(), ec.message()));
  }
  return Status::Ok();
}

}  // namespace tavo::config
