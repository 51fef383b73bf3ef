/*
 * Turns a JSON record into typed fields and reports the first one of a wrong type or range by its
 * key. Small readers do the work and leave their output empty when a key is missing or null, so
 * absence is no error. Merging a decrypted payload edits a copy of the record's JSON and sends it
 * through the same parse, which keeps typed fields and JSON in agreement.
 */
#include "common/action_record.h"

#include <fmt/format.h>

#include "common/json_fields.h"
#include "common/time_format.h"

namespace tavo {

namespace {

using json = nlohmann::ordered_json;

// The same five keys that parse_action_ids reads. An id added there belongs here too, or a payload
// could change it.
constexpr const char* kIdentifyingFields[] = {"jobId", "jobTaskId", "jobTaskHardwareId", "actionId",
                                              "stackPosition"};

// The pointer leads into the record itself, so it holds only while the record is neither changed
// nor moved.
const json* present(const json& record, const char* key) {
  auto it = record.find(key);
  return it == record.end() || it->is_null() ? nullptr : &*it;
}

Status field_error(const char* key, const std::string& why) {
  return Status::Error(fmt::format("{}: {}", key, why));
}

Status read_integer(const json& record, const char* key, const NumberRule& rule,
                    std::optional<std::int64_t>& out) {
  const json* value = present(record, key);
  if (!value) return Status::Ok();
  auto number = to_integer(*value, rule);
  if (!number.ok()) return field_error(key, number.message());
  out = *number;
  return Status::Ok();
}

Status read_text(const json& record, const char* key, std::optional<std::string>& out) {
  const json* value = present(record, key);
  if (!value) return Status::Ok();
  if (!value->is_string()) return field_error(key, internal::shown(*value) + " is not a text");
  out = value->get<std::string>();
  return Status::Ok();
}

// A time that is not readable counts as now, as a missing one does; only a value that is not
// a text at all is refused.
Status read_time(const json& record, const char* key, std::optional<WallTime>& out) {
  std::optional<std::string> text;
  if (Status s = read_text(record, key, text); !s.ok()) return s;
  if (text) out = parse_iso(*text);
  return Status::Ok();
}

std::int64_t micros_since_epoch(WallTime t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

}  // namespace

bool ActionRecord::has_encrypted_payload() const { return truthy(encrypted_payload); }

std::int64_t ActionRecord::start_delay_seconds(const Clock& clock) const {
  // In microseconds each end holds at most about 9.2e15, so the difference cannot overflow
  // as one of nanoseconds could; it is cut toward zero to whole seconds.
  std::int64_t delay = micros_since_epoch(execute_at.value_or(clock.now())) -
                       micros_since_epoch(server_time.value_or(clock.now()));
  // An executeAt 10.9 s after serverTime gives 10; one 1.5 s before it gives -1.
  return delay / 1'000'000;
}

void ActionRecord::set_max_runtime(std::int64_t seconds) {
  max_runtime = seconds;
  json["maxRuntime"] = seconds;
}

StatusOr<ActionIds> parse_action_ids(const json& record) {
  if (!record.is_object()) return Status::Error("the action record is not a map");
  ActionIds ids;
  // These three go through optionals so that one reader serves all five ids. A record with just
  // jobId 7 ends as 7, 0, 0, with action_id and stack_position empty, which keeps absent apart
  // from 0.
  std::optional<std::int64_t> job, task, hardware;
  for (auto [key, out] :
       {std::pair{"jobId", &job}, std::pair{"jobTaskId", &task},
        std::pair{"jobTaskHardwareId", &hardware}, std::pair{"actionId", &ids.action_id},
        std::pair{"stackPosition", &ids.stack_position}}) {
    if (Status s = read_integer(record, key, kIdRule, *out); !s.ok()) return s;
  }
  ids.job_id = job.value_or(0);
  ids.job_task_id = task.value_or(0);
  ids.job_task_hardware_id = hardware.value_or(0);
  return ids;
}

StatusOr<ActionRecord> parse_action_record(json record) {
  auto ids = parse_action_ids(record);
  if (!ids.ok()) return ids.status();
  ActionRecord r;
  static_cast<ActionIds&>(r) = *ids;
  // The braces run all five readers, in this order, before the loop starts; the loop then picks
  // the first error. The map check was made with the ids.
  for (Status s : {read_text(record, "actor", r.actor), read_text(record, "command", r.command),
                   read_integer(record, "maxRuntime", kDurationRule, r.max_runtime),
                   read_time(record, "executeAt", r.execute_at),
                   read_time(record, "serverTime", r.server_time)}) {
    if (!s.ok()) return s;
  }
  if (const json* payload = present(record, "encrypted_payload")) r.encrypted_payload = *payload;
  if (const json* flag = present(record, "disable_logging")) r.disable_logging = truthy(*flag);
  // Must come last, since the reads above still need the record.
  r.json = std::move(record);
  return r;
}

StatusOr<ActionRecord> merge_decrypted_payload(const ActionRecord& record, json payload) {
  if (!payload.is_object()) return Status::Error("the decrypted payload is not a map");
  for (const char* key : kIdentifyingFields) payload.erase(key);
  payload.erase("encrypted_payload");
  payload.erase("disable_logging");
  json merged = record.json;
  // Values are replaced whole, nested maps included. A record with jobId 7 and command "a" and a
  // payload with jobId 9 and command "b" give jobId 7 and command "b"; the input record stays as
  // it was.
  for (auto it = payload.begin(); it != payload.end(); ++it) merged[it.key()] = it.value();
  merged["encrypted_payload"] = json::object();
  merged["disable_logging"] = true;
  return parse_action_record(std::move(merged));
}

}  // namespace tavo
