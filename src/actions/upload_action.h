// The upload action: sends files of the managed computer to the server, each as the raw body of
// one POST with its size, name and SHA-1 in the query. Also the agent-log upload, and the upload
// that a script action may ask for after its script.
//
//   bool ok = process_upload(api, action_config, agent_root);   // result fields in the record
//
//   UploadResult r = upload_single_file(api, action_config, work / "out.txt", "out.txt",
//                                       "application/octet-stream");
//   if (!r.ok) spdlog::error("{}", r.msg);
//
// A file is read twice through one open descriptor: once for its digest (and, for text types,
// its character set), then again while it is sent. Both passes stop at the size taken when the
// file was opened, so a log file that grows meanwhile is sent as it was then, and the bytes sent
// are checked against the digest announced in the query.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/action_record.h"

namespace tavo::net {
class TavoApiService;
}

namespace tavo::actions {

inline constexpr std::uint64_t kMaxUploadBytes = 209715200;
inline constexpr std::uint64_t kMinUploadBytes = 10;
inline constexpr const char* kOctetStream = "application/octet-stream";

struct UploadResult {
  bool ok = false;
  std::string path;
  std::string msg;  // empty on success
};

// The content type that `arg3` asks for: empty, absent, "SAVE_FILE" and "JOB" all mean
// application/octet-stream; anything else is taken as given.
std::string requested_content_type(const nlohmann::ordered_json& arg3);

// The Content-Type header for a requested type and the detected character set (empty: none).
std::string content_type_header(const std::string& requested, const std::string& charset);

// Whether a file of this type is examined for its character set.
bool wants_charset(const std::string& requested);

// The upload URL: the upload endpoint template followed by "/" and the file name
// percent-encoded with its slashes kept.
std::string upload_url_for(std::string_view file_name);

struct UploadFacts {
  std::uint64_t size = 0;
  std::string sha1_hex;  // lower case
  std::string sha1_base64;
};

// The query fields of one upload, in the order they are sent: the record's six identifying
// fields (those present), then the file's.
std::vector<std::pair<std::string, std::string>> upload_query(
    const nlohmann::ordered_json& action_config, const UploadFacts& facts,
    const std::string& file_name, const std::string& full_path);

// The names of a directory listing that match `pattern`, in the listing's order.
std::vector<std::string> select_matching(const std::vector<std::string>& names,
                                         std::string_view pattern, bool case_sensitive);

UploadResult upload_single_file(net::TavoApiService& api,
                                const nlohmann::ordered_json& action_config,
                                const std::filesystem::path& full_path,
                                const std::string& file_name, const std::string& content_type,
                                const std::optional<std::string>& upload_url = std::nullopt);

// Writes `ok`, `returnCode`, `msg` and `filename` into the record's JSON; a record without a
// file name in `arg2` fails with a message that says so.
bool process_upload(net::TavoApiService& api, ActionRecord& record,
                    const std::filesystem::path& agent_root);

bool process_service_uploadFolvaneServiceLog(net::TavoApiService& api, const ActionRecord& record,
                                             const std::filesystem::path& agent_root,
                                             const std::string& server_host);

}  // namespace tavo::actions
