#include "engine/result_spool.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <charconv>
#include <random>

#include "common/json_fields.h"
#include "common/json_parse.h"

namespace tavo::engine {

namespace {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

constexpr const char* kIdFields[] = {"jobId", "jobTaskId", "jobTaskHardwareId", "actionId",
                                     "stackPosition"};

// A name part of an id: digits and a sign stay, anything else becomes "_".
std::string name_part(const json& record, const char* key) {
  auto it = record.find(key);
  std::string text = it == record.end() ? "None"
                     : it->is_string()  ? it->get<std::string>()
                                        : it->dump();
  for (char& c : text) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') c = '_';
  }
  return text.substr(0, 40);
}

std::string temp_name() {
  thread_local std::mt19937_64 random{std::random_device{}()};
  return fmt::format(".tmp-{:016x}", random());
}

// The server looked at the result and said no for good: sending the same bytes again gets the
// same answer. An expired or refused token (401, 403), a time-out (408) and a request to slow
// down (429) are answers about the moment, as are the server's own errors.
bool refused_for_good(const net::ApiResponse& sent) {
  if (!sent.reply) return false;
  const long status = sent.reply->status;
  return status >= 400 && status < 500 && status != 401 && status != 403 && status != 408 &&
         status != 429;
}

bool is_result_file(const fs::path& file) {
  std::string name = file.filename().string();
  return !name.empty() && name[0] != '.' && file.extension() == ".json";
}

}  // namespace

ResultSpool::ResultSpool(const fs::path& agent_root, Clock& clock)
    : dir_(agent_root / "spool" / "results"), clock_(clock) {}

StatusOr<ResultSpool::Held> ResultSpool::write(const json& record) const {
  std::error_code ec;
  fs::create_directories(dir_, ec);
  if (ec) return Status::Error("unable to create " + dir_.string() + ": " + ec.message());
  fs::permissions(dir_.parent_path(), fs::perms::owner_all, fs::perm_options::replace, ec);
  fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return Status::Error("unable to protect " + dir_.string() + ": " + ec.message());

  fs::path temp = dir_ / temp_name();
  auto lock = platform::create_locked_file(temp, record.dump());
  if (!lock.ok()) return Status::Error(lock.message());

  // After every spooled result, even one written within the same clock tick or under a clock
  // that was set back.
  long long micros =
      std::chrono::duration_cast<std::chrono::microseconds>(clock_.now().time_since_epoch())
          .count();
  for (const auto& file : pending()) {
    std::string name = file.filename().string();
    long long seq = 0;
    auto [end, err] = std::from_chars(name.data(), name.data() + name.size(), seq);
    if (err == std::errc() && seq >= micros) micros = seq + 1;
  }
  std::string ids = name_part(record, "jobId") + "-" + name_part(record, "actionId");
  // The name appears whole and already locked: the file is linked under it, never copied.
  for (int tries = 0; tries < 1000; ++tries, ++micros) {
    fs::path file = dir_ / fmt::format("{:020d}-{}.json", micros, ids);
    fs::create_hard_link(temp, file, ec);
    if (!ec) {
      fs::remove(temp, ec);
      return Held{file, record, std::move(*lock)};
    }
    if (ec != std::errc::file_exists) break;
  }
  std::string why = ec.message();
  fs::remove(temp, ec);
  return Status::Error("unable to name the spooled result in " + dir_.string() + ": " + why);
}

std::vector<fs::path> ResultSpool::pending() const {
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    if (is_result_file(it->path())) files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::optional<ResultSpool::Held> ResultSpool::claim(const fs::path& file) const {
  auto lock = platform::try_lock_file(file);
  if (!lock) return std::nullopt;
  auto text = lock->read();
  auto record = text.ok() ? parse_json_or_discarded<json>(*text) : json(json::value_t::discarded);
  if (record.is_discarded() || !record.is_object()) {
    // Unreadable, it would hold up every later result: set aside for a person to look at.
    spdlog::critical("spooled result {} is unreadable; moved aside", file.string());
    std::error_code ec;
    fs::rename(file, fs::path(file) += ".unreadable", ec);
    return std::nullopt;
  }
  return Held{file, std::move(record), std::move(lock)};
}

std::optional<ResultSpool::Held> ResultSpool::claim_for(const json& ids) const {
  for (const auto& file : pending()) {
    auto held = claim(file);
    if (!held) continue;
    bool same = std::all_of(std::begin(kIdFields), std::end(kIdFields), [&](const char* key) {
      return held->record.value(key, json()) == ids.value(key, json());
    });
    if (same) return held;
  }
  return std::nullopt;
}

void ResultSpool::remove(Held& held) const {
  std::error_code ec;
  fs::remove(held.file, ec);
  if (ec)
    spdlog::error("unable to remove the delivered result {}: {}", held.file.string(), ec.message());
  held.lock.reset();
}

int drain_result_spool(net::TavoApiService& api) {
  ResultSpool spool(api.agent_root_directory(), api.clock());
  int delivered = 0;
  for (const auto& file : spool.pending()) {
    auto held = spool.claim(file);
    // Held by the process that is delivering it right now.
    if (!held) continue;
    auto disable = held->record.find("disable_logging");
    bool quiet = disable != held->record.end() && truthy(*disable);
    spdlog::info("sending the spooled result {}", file.filename().string());
    net::ApiResponse sent = net::post_action_result(api, held->record, quiet);
    if (!sent.ok && refused_for_good(sent)) {
      // Kept on disk for a person, but out of the way of every later result.
      spdlog::critical("the server refused the spooled result {} with status {}; moved aside",
                       file.filename().string(), sent.reply->status);
      std::error_code ec;
      fs::rename(file, fs::path(file) += ".refused", ec);
      continue;
    }
    if (!sent.ok) {
      spdlog::warn("the server did not take the spooled result {}; kept for the next pass",
                   file.filename().string());
      break;
    }
    spool.remove(*held);
    ++delivered;
  }
  return delivered;
}

}  // namespace tavo::engine
