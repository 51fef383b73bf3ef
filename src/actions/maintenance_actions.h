// Small maintenance actions: `cleanup` (the job's work directory), `change_cert_store` (the
// trust store of later HTTPS sessions) and `readbitlocker` (recovery keys, Windows only).
//
//   ActionResult r = process_cleanup(record, agent_root, fs::current_path());
//   ActionResult s = process_change_cert_store(record, agent_root);
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "actions/action_result.h"
#include "common/action_record.h"

namespace tavo::actions {

// Deletes `work_directory` with everything below it and leaves the process in its parent. Only
// the job's own directory ("<root>/work/<jobTaskHardwareId>", a positive id) is ever deleted;
// anything else is refused and left alone.
ActionResult process_cleanup(const ActionRecord& record, const std::filesystem::path& agent_root,
                             const std::filesystem::path& work_directory);

// Selects `cert_store` ("system" or "certifi"), or toggles without it. Any other name is refused
// and the settings file is left as it was.
ActionResult process_change_cert_store(const ActionRecord& record,
                                       const std::filesystem::path& agent_root);

struct BitlockerProtector {
  std::string id;
  std::optional<std::string> type;
  std::optional<std::string> recovery_password;
};

// The key protectors in the output of "manage-bde -protectors -get <drive>" (English, German
// or French).
std::vector<BitlockerProtector> parse_bitlocker_output(std::string_view output);
nlohmann::ordered_json protectors_json(const std::vector<BitlockerProtector>& protectors);

// Off Windows: failure, return code 1, "BitLocker is only available on Windows".
ActionResult process_read_bitlocker(const ActionRecord& record,
                                    const std::filesystem::path& agent_root);

}  // namespace tavo::actions
