// ConfigStore: a small settings file (ini, option names folded to lower case) that other parts
// of the agent persist values into, e.g. the HTTPS trust-store choice. Every `set` rewrites the
// whole file atomically (temporary file in the same directory, fsync, rename), so another
// process never sees half a file; the last writer wins. Stores may hold secrets, so the file
// is created readable by the agent's own account only.
//
//   ConfigStore store(agent_root / "https_config.ini");
//   std::string store_name = store.get("cert_store", kDefaultSection, "certifi");
//   if (auto s = store.set("cert_store", "system"); !s.ok()) spdlog::error("{}", s.message());
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "config/ini.h"

namespace tavo::config {

class ConfigStore {
 public:
  // Section name -> option name -> value; an absent value is a default without a value.
  using SectionValues = std::map<std::string, std::optional<std::string>>;
  using AllValues = std::map<std::string, SectionValues>;

  explicit ConfigStore(std::filesystem::path file);
  virtual ~ConfigStore() = default;

  Status set(std::string_view key, std::string_view value,
             std::string_view section = kDefaultSection);
  std::optional<std::string> get(std::string_view key,
                                 std::string_view section = kDefaultSection) const;
  std::string get(std::string_view key, std::string_view section, std::string_view fallback) const;

  // A copy of `defaults`, overlaid with every named section (DEFAULT values showing through)
  // and then with the DEFAULT section itself.
  AllValues get_all(const AllValues& defaults = {}) const;

  void refresh_from_file();
  bool has_config_file() const;
  const std::filesystem::path& file() const { return file_; }

 private:
  void load();

  const std::filesystem::path file_;
  mutable std::mutex mu_;
  IniDocument doc_{IniDocument::kFoldToLower};
  bool has_config_file_ = false;
};

// Writes `content` to `path` through a temporary file in the same directory that is flushed to
// disk and renamed over the target. The new file gets `mode` whatever the umask says.
Status write_file_atomically(const std::filesystem::path& path, std::string_view content,
                             std::filesystem::perms mode = std::filesystem::perms::owner_read |
                                                           std::filesystem::perms::owner_write);

Status create_directory_if_not_exists(const std::filesystem::path& directory);

}  // namespace tavo::config
