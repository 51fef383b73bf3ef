// The action record (`action_config`) with the fields that the handler, the action child, the
// dispatcher and the actions rely on, read and range-checked once where a record enters a
// process: in the job handler after getNextJob/getNextActionForJob, in the action child when it
// reads its record from the pipe. Deeper code reads these typed fields, never the JSON again.
//
// The original JSON travels along in `json`: the action-specific keys (`sleepTime`, `files`,
// ...) are read from it by the action that knows them, the result fields are written into it,
// and it goes back to the server as it came, with the result added.
//
//   StatusOr<ActionRecord> record = parse_action_record(answer);
//   if (!record.ok()) refuse(answer, record.message());   // e.g. "maxRuntime: 7e+27 is not ..."
//   if (record->command == "sleep") ...
//
// It lives in common because every layer that handles a record (core, engine, actions, and the
// result and status senders below them) needs the same type.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/clock.h"
#include "common/result.h"

namespace tavo {

inline constexpr std::int64_t kDefaultMaxRuntime = 86400;

// The fields that address a record and its result.
struct ActionIds {
  std::int64_t job_id = 0;  // a missing id counts as 0
  std::int64_t job_task_id = 0;
  std::int64_t job_task_hardware_id = 0;
  std::optional<std::int64_t> action_id;
  std::optional<std::int64_t> stack_position;
};

struct ActionRecord : ActionIds {
  std::optional<std::string> actor;
  std::optional<std::string> command;
  std::optional<std::int64_t> max_runtime;  // seconds, within 32 bits
  // Absent when missing or not a readable ISO-8601 time; counts as now.
  std::optional<WallTime> execute_at;
  std::optional<WallTime> server_time;
  nlohmann::ordered_json encrypted_payload;  // null when none was sent
  bool disable_logging = false;
  nlohmann::ordered_json json;  // the record as it came, with every change below applied

  // A payload that asks for decryption: present and not empty.
  bool has_encrypted_payload() const;
  std::int64_t max_runtime_or_default() const { return max_runtime.value_or(kDefaultMaxRuntime); }
  // Whole seconds from `serverTime` to `executeAt`, each taken as now when absent. Both lie
  // within WallTime's range, so the difference fits easily.
  std::int64_t start_delay_seconds(const Clock& clock) const;

  void set_max_runtime(std::int64_t seconds);
};

// The identifying fields alone: a record whose other fields are wrong can still be answered
// when these are right.
StatusOr<ActionIds> parse_action_ids(const nlohmann::ordered_json& record);

// Every common field typed; the error names the first field that is missing where required or
// has a wrong type or range. Only a map is a record.
StatusOr<ActionRecord> parse_action_record(nlohmann::ordered_json record);

// Merges the fields of a decrypted payload into the record. The payload cannot change the
// identifying fields, nor switch `encrypted_payload` or `disable_logging` back: the record ends
// with an empty `encrypted_payload` and `disable_logging` true whatever the payload says. The
// result is read again, so a payload field of the wrong type is refused like any other.
StatusOr<ActionRecord> merge_decrypted_payload(const ActionRecord& record,
                                               nlohmann::ordered_json payload);

}  // namespace tavo
