// The archive actions: `zip` packs files, directories and wildcard patterns into a ZIP archive,
// `unzip` unpacks one (optionally password-protected), `gzip` and `gunzip` compress and
// decompress a single file. Each runs with the generic status sender active, so the server sees
// it alive and can stop it.
//
//   ArchiveResult r = process_zip(api, action_config, agent_root, /*restricted=*/false);
//   if (!r.ok) spdlog::error("{}", r.msg.value_or(""));
//
// Restricted (the agent may not run commands): every path given is cut down to its last
// component and taken from, or written to, the work directory.
//
// `unzip` refuses, before it writes anything, an archive with an entry whose name is absolute,
// climbs out of the target directory, or that is a symbolic link; the message names them. It
// never writes through a link that already exists below the target directory.
//
// A file that `unzip`, `gzip` or `gunzip` was writing when it failed (a full disk, a stop) is
// removed rather than left half written; the message says why the write failed.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/action_record.h"

namespace tavo::net {
class TavoApiService;
}

namespace tavo::actions {

struct ArchiveResult {
  bool ok = false;
  std::optional<std::string> msg;  // absent on success
};

// Why an archive entry of this name may not be unpacked, or std::nullopt when it may: "absolute
// path" or "climbs out of the target directory" or "empty name". Both "/" and "\" count as
// separators, and a drive ("C:") as absolute, whoever made the archive.
std::optional<std::string> unsafe_entry_reason(std::string_view name);

ArchiveResult process_unzip(net::TavoApiService& api, const ActionRecord& record,
                            const std::filesystem::path& agent_root);
ArchiveResult process_zip(net::TavoApiService& api, const ActionRecord& record,
                          const std::filesystem::path& agent_root, bool restricted);
ArchiveResult process_gzip(net::TavoApiService& api, const ActionRecord& record,
                           const std::filesystem::path& agent_root, bool restricted);
ArchiveResult process_gunzip(net::TavoApiService& api, const ActionRecord& record,
                             const std::filesystem::path& agent_root, bool restricted);

}  // namespace tavo::actions
