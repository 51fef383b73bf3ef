// What an action gives back to the dispatcher: the five result values that end up in the
// action record (`ok`, `msg`, `return_data`, `returnCode`, `error_code`).
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tavo::actions {

struct ActionResult {
  bool ok = false;
  std::optional<std::string> msg;
  nlohmann::ordered_json data;         // null: none
  nlohmann::ordered_json return_code;  // null: 0 when ok, else 1
  std::optional<std::string> error_code;
};

}  // namespace tavo::actions
