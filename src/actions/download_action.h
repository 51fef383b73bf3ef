// The download actions: `download2` fetches one or more files, each from an ordered list of
// sources (https, http, file), with retries, resumption of broken transfers, checksums and
// progress reports; the older `download` fetches one file into the work directory.
//
//   ActionResult r = process_download(api, record, agent_root);
//   // r.data == {"download_results": [{"filename_after_download": ..., "download_ok": ...,
//   //                                  "sources": [...]}, ...]}
//
// Progress goes through the status sender, whose kill from the server ends the transfer. The
// expected checksum is taken while the bytes arrive. A name that a source reports is used only
// when it is a plain file name, so nothing is ever written outside the target directory.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>

#include "actions/action_result.h"
#include "common/action_record.h"
#include "common/clock.h"

namespace tavo::net {
class TavoApiService;
}

namespace tavo::actions {

inline constexpr int kDownloadMaxAttempts = 61;
inline constexpr int kDownloadDefaultBudgetSeconds = 60;
inline constexpr int kDownloadDefaultRequestTimeoutSeconds = 10;
inline constexpr std::uint64_t kDownloadChunkBytes = 10485760;
inline constexpr const char* kUnknownFileName = "filename.unknown";

// `download2`. The work directory is the current directory.
ActionResult process_download(net::TavoApiService& api, const ActionRecord& record,
                              const std::filesystem::path& agent_root, Clock& clock = real_clock());

// `download`: writes `ok`, `returnCode`, `msg` and `filename` into the record itself and returns
// whether the file arrived.
bool process_download_v1(net::TavoApiService& api, nlohmann::ordered_json& action_config,
                         const std::filesystem::path& agent_root);

}  // namespace tavo::actions
