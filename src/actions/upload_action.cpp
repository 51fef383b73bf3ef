/*
 * Sends files to the server by streaming them in two passes over one open handle. The first pass
 * computes the size, the SHA-1 and, for text, the character set, which go into the query and
 * header; the second feeds the request body and hashes again, so that a change in between shows
 * up. process_upload picks the files from the action's arguments, depending on whether the agent
 * may execute commands, and writes the outcome into the record. Failures of a single file come
 * back as an UploadResult rather than an exception.
 */
#include "actions/upload_action.h"

#include <spdlog/spdlog.h>
#include <uchardet/uchardet.h>

#include <memory>
#include <stdexcept>

#include "actions/file_patterns.h"
#include "actions/generic_status_scope.h"
#include "common/digest.h"
#include "common/encoding.h"
#include "config/features.h"
#include "net/api_service.h"
#include "net/status_update.h"
#include "platform/file_stream.h"
#include "platform/system_info.h"

namespace tavo::actions {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

constexpr size_t kBlockBytes = 512 * 1024;
constexpr const char* kIdentifyingFields[] = {"jobId",    "jobTaskId",     "jobTaskHardwareId",
                                              "actionId", "stackPosition", "command"};

// Null becomes an empty text, and a value that is not a string its JSON form, so the number 5
// gives "5".
std::string text_of(const json& value) {
  if (value.is_null()) return "";
  return value.is_string() ? value.get<std::string>() : value.dump();
}

// Feed all the data first, then ask charset() once, since that call ends the input. Without a
// detector feeding does nothing and the answer is empty, which leaves the charset out of the
// header.
struct CharsetDetector {
  struct Deleter {
    void operator()(uchardet* detector) const { uchardet_delete(detector); }
  };
  std::unique_ptr<uchardet, Deleter> detector{uchardet_new()};

  void feed(const char* data, size_t size) {
    if (detector) uchardet_handle_data(detector.get(), data, size);
  }
  std::string charset() {
    if (!detector) return "";
    uchardet_data_end(detector.get());
    const char* name = uchardet_get_charset(detector.get());
    return name ? name : "";
  }
};

// Raised for failures that end up as "Exception in uploading file ...".
struct UploadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Measures by seeking to the end, then returns to the start, where examine() expects to begin.
std::uint64_t open_size(platform::InputFile& in) {
  in.seekg(0, std::ios::end);
  std::streamoff end = in.tellg();
  if (!in || end < 0) throw UploadError("cannot read the file size");
  in.seekg(0);
  return static_cast<std::uint64_t>(end);
}

// The first pass: the digest of exactly `size` bytes, and the character set when asked for.
UploadFacts examine(platform::InputFile& in, std::uint64_t size, CharsetDetector* charset) {
  auto sha1 = Digest::create("sha1");
  std::string block(kBlockBytes, '\0');
  std::uint64_t left = size;
  while (left > 0) {
    // A file of 1200000 bytes is read as 524288, 524288 and 151424. Bytes added after the size was
    // taken are left out of the digest, just as they are left out of the body.
    auto want = static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), left));
    in.read(block.data(), want);
    std::streamsize got = in.gcount();
    if (got <= 0) throw UploadError("the file became shorter while it was read");
    sha1->update(std::string_view(block.data(), static_cast<size_t>(got)));
    if (charset) charset->feed(block.data(), static_cast<size_t>(got));
    // Counts what was really read, since a read may return less than was asked for.
    left -= static_cast<std::uint64_t>(got);
  }
  UploadFacts facts;
  facts.size = size;
  facts.sha1_hex = sha1->hex();
  // Base64 of the 20 raw digest bytes, not of the 40 hex digits, which makes 28 characters.
  facts.sha1_base64 = base64_encode(hex_decode(facts.sha1_hex).value_or(""));
  // seekg does nothing on a stream in a failed state, so the flags are cleared first. The second
  // pass must start at byte 0.
  in.clear();
  in.seekg(0);
  if (!in) throw UploadError("cannot rewind the file");
  return facts;
}

// The second pass, while libcurl sends: the same `size` bytes, hashed again, so that a file
// rewritten in place between the passes is noticed instead of reported as sent.
struct SendState {
  platform::InputFile* in = nullptr;
  std::uint64_t size = 0;
  std::uint64_t sent = 0;
  std::optional<Digest> sha1 = Digest::create("sha1");
  bool shrunk = false;
  bool killed = false;
};

// Gives the number of bytes placed in the buffer, 0 at the end of the body, or nothing to break
// off the transfer. In the last case `killed` or `shrunk` tells upload_single_file why.
std::optional<size_t> read_for_send(SendState& state, char* buffer, size_t capacity) {
  auto& status = net::GenericStatusUpdate::instance();
  // Asked before every block, so a kill takes effect in the middle of a large file.
  if (status.got_kill_from_server()) {
    state.killed = true;
    return std::nullopt;
  }
  // Never past the size the query announces, however much the file has grown since.
  capacity = static_cast<size_t>(std::min<std::uint64_t>(capacity, state.size - state.sent));
  if (capacity == 0) return 0;
  state.in->read(buffer, static_cast<std::streamsize>(capacity));
  std::streamsize got = state.in->gcount();
  if (got <= 0) {
    state.shrunk = true;
    return std::nullopt;
  }
  state.sha1->update(std::string_view(buffer, static_cast<size_t>(got)));
  state.sent += static_cast<std::uint64_t>(got);
  status.update_progress(state.sent, state.size);
  return static_cast<size_t>(got);
}

UploadResult failed(const std::string& path, std::string msg) {
  spdlog::error("{}", msg);
  return {.ok = false, .path = path, .msg = std::move(msg)};
}

bool on_windows() { return platform::kOsFamily == platform::OsFamily::kWindows; }

std::string quote_keeping_slashes(std::string_view name) {
  std::string out;
  size_t start = 0;
  while (true) {
    size_t slash = name.find('/', start);
    // Without a further slash the count is still huge, and substr cuts it to the rest of the name.
    // For "logs/my file" the parts "logs" and "my file" are quoted separately and joined by a
    // plain slash.
    out += net::url_quote(name.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

}  // namespace

// An absent type and the words SAVE_FILE and JOB all mean plain bytes. Other values pass through,
// including "system" and "ansi", which content_type_header translates later.
std::string requested_content_type(const json& arg3) {
  std::string type = text_of(arg3);
  if (type.empty() || type == "SAVE_FILE" || type == "JOB") return kOctetStream;
  return type;
}

// For these two types the header goes out without a charset, so the detection is not run.
bool wants_charset(const std::string& requested) {
  return requested != kOctetStream && requested != "application/xml";
}

// "system" with a detected UTF-8 gives "text/plain; charset=UTF-8"; with nothing detected it is
// just "text/plain".
std::string content_type_header(const std::string& requested, const std::string& charset) {
  std::string type = requested == "system" || requested == "ansi" ? "text/plain" : requested;
  return charset.empty() ? type : type + "; charset=" + charset;
}

std::string upload_url_for(std::string_view file_name) {
  return std::string(net::TAVO_API_UPLOAD) + "/" + quote_keeping_slashes(file_name);
}

std::vector<std::pair<std::string, std::string>> upload_query(const json& action_config,
                                                              const UploadFacts& facts,
                                                              const std::string& file_name,
                                                              const std::string& full_path) {
  std::vector<std::pair<std::string, std::string>> query;
  for (const char* field : kIdentifyingFields) {
    auto it = action_config.find(field);
    if (it != action_config.end() && !it->is_null()) query.emplace_back(field, text_of(*it));
  }
  // The same id is sent a second time under a capital J, next to the spelling from
  // kIdentifyingFields.
  auto hardware = action_config.find("jobTaskHardwareId");
  if (hardware != action_config.end() && !hardware->is_null()) {
    query.emplace_back("JobTaskHardwareId", text_of(*hardware));
  }
  query.emplace_back("fileHashSHA1B64", facts.sha1_base64);
  query.emplace_back("fileHashSHA1HEX", facts.sha1_hex);
  query.emplace_back("fileSize", std::to_string(facts.size));
  query.emplace_back("fileName", file_name);
  query.emplace_back("fileNameWithPath", full_path);
  return query;
}

std::vector<std::string> select_matching(const std::vector<std::string>& names,
                                         std::string_view pattern, bool case_sensitive) {
  std::vector<std::string> out;
  for (const auto& name : names) {
    if (wildcard_match(pattern, name, case_sensitive)) out.push_back(name);
  }
  return out;
}

UploadResult upload_single_file(net::TavoApiService& api, const json& action_config,
                                const fs::path& full_path, const std::string& file_name,
                                const std::string& content_type,
                                const std::optional<std::string>& upload_url) {
  const std::string path = full_path.string();
  // The path as messages and the log show it: whole up to the longest path a system takes.
  const std::string shown = shortened(path, kShownPathBytes);
  try {
    std::error_code ec;
    // With an error code status() does not throw; it reports `none` when the file cannot be
    // examined. It follows symbolic links, so a link to a directory counts as a directory.
    auto kind = fs::status(full_path, ec).type();
    if (kind == fs::file_type::not_found || kind == fs::file_type::none) {
      return failed(path, "File " + shown + " does not exist");
    }
    if (kind == fs::file_type::directory) throw UploadError("Is a directory");
    platform::InputFile in(full_path);
    if (!in) throw UploadError("cannot open the file");
    // Everything below describes the file as it is now; bytes appended later are not sent.
    const std::uint64_t size = open_size(in);
    if (size > kMaxUploadBytes) {
      return failed(path, "file " + shown + " too big " + std::to_string(size));
    }
    if (size < kMinUploadBytes) return failed(path, "file too small");

    // Empty when no charset is wanted; examine() then gets a null pointer and only hashes.
    std::optional<CharsetDetector> detector;
    if (wants_charset(content_type)) detector.emplace();
    UploadFacts facts = examine(in, size, detector ? &*detector : nullptr);
    std::string charset = detector ? detector->charset() : "";

    // The body callback refers to `state`, and through it to `in`, so both must live until the
    // request has returned.
    SendState state{.in = &in, .size = size};
    net::ApiRequestOptions options;
    options.body_source =
        net::BodySource{.size = size, .read = [&state](char* buffer, size_t capacity) {
                          return read_for_send(state, buffer, capacity);
                        }};
    options.headers.emplace_back("Content-Type", content_type_header(content_type, charset));
    options.params = upload_query(action_config, facts, file_name, path);
    options.validate = false;
    // The record's own ids name the upload, also when it is not the record the client was made
    // for (the log upload's copy, a test).
    options.data_for_url_expand = net::filter_action_config_for_server(action_config);
    // An empty URL counts as none given.
    std::string url = upload_url && !upload_url->empty() ? *upload_url : upload_url_for(file_name);
    spdlog::info("upload {} ({} bytes, sha1 {}) as {}", shown, size, facts.sha1_hex,
                 shortened(file_name, kShownPathBytes));
    net::ApiResponse response = api.request("POST", url, options);

    // These two come before the check of the response: a transfer broken off by read_for_send also
    // fails as a request, and would otherwise be reported as one without an answer or with a bad
    // status.
    if (state.killed) throw UploadError("stopped on the server's request");
    if (state.shrunk) throw UploadError("the file became shorter while it was sent");
    if (!response.ok) {
      if (response.reply) {
        return failed(
            path, "Unable to upload file " + shown + " " + std::to_string(response.reply->status));
      }
      return failed(path, "Unable to upload file " + shown + " no response");
    }
    // Catches a file rewritten at the same length, which the size checks cannot see.
    if (state.sha1->hex() != facts.sha1_hex) {
      throw UploadError("the file changed while it was sent; the server got other bytes");
    }
    return {.ok = true, .path = path, .msg = ""};
  } catch (const std::exception& ex) {
    // Turns every standard exception above into a result, so one bad file does not end the loop
    // over several.
    return failed(path, "Exception in uploading file " + shown + ", " + ex.what());
  }
}

bool process_upload(net::TavoApiService& api, ActionRecord& record, const fs::path& agent_root) {
  json& action_config = record.json;
  GenericStatusScope status(api, record);
  const std::string content_type = requested_content_type(action_config.value("arg3", json()));
  auto arg2_it = action_config.find("arg2");
  if (arg2_it == action_config.end() || arg2_it->is_null()) {
    const std::string msg = "arg2: no file name given";
    spdlog::error("upload: {}", msg);
    net::update_action_config_return_code(action_config, false, 1, msg);
    action_config["filename"] = "";
    return false;
  }
  const std::string arg2 = text_of(*arg2_it);
  const fs::path work = fs::current_path();

  bool ok = true;
  std::string msg;
  std::string filename;
  // With the feature, arg1 may name any directory and arg2 may be a pattern. Without it, only a
  // single file directly in the working directory can be sent.
  if (config::has_feature_enabled(agent_root, config::kFeatureExecuteCommands)) {
    std::string arg1 = text_of(action_config.value("arg1", json()));
    // With /work as the working directory, an empty arg1 means /work, "logs" means /work/logs, and
    // "/var/log" is taken as it is.
    fs::path dir = arg1.empty()                   ? work
                   : fs::path(arg1).is_absolute() ? fs::path(arg1)
                                                  : work / arg1;
    // Only "*" makes a pattern; a "?" alone is treated as part of a file name.
    if (arg2.find('*') == std::string::npos) {
      UploadResult r = upload_single_file(api, action_config, dir / arg2, arg2, content_type);
      ok = r.ok;
      msg = r.msg;
      filename = r.path;
    } else {
      filename = "multiple";
      // The names are collected before the first upload, so files created or removed during the
      // uploads do not disturb the iteration.
      std::vector<std::string> names;
      std::error_code ec;
      for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        names.push_back(it->path().filename().string());
      }
      if (ec) {
        spdlog::error("unable to list {}: {}", shortened(dir.string(), kShownPathBytes),
                      ec.message());
      }
      for (const auto& name : select_matching(names, arg2, !on_windows())) {
        UploadResult r = upload_single_file(api, action_config, dir / name, name, content_type);
        // One failure makes the whole action fail, but the remaining files are still tried.
        if (!r.ok) {
          ok = false;
          msg += r.msg;
        }
      }
    }
  } else {
    spdlog::info("full upload not enabled");
    // Drops the directories: "../other/a.log" leads to a.log in the working directory, while the
    // server is still told the full arg2 as the file name.
    std::string name = fs::path(arg2).filename().string();
    fs::path full = work / name;
    if (name.empty() || name == "." || name == "..") {
      // Only files of the work directory may go; these would name the directory or its parent.
      ok = false;
      msg = "File " + full.string() + " does not exist";
      filename = full.string();
      spdlog::error("{}", msg);
    } else {
      UploadResult r = upload_single_file(api, action_config, full, arg2, content_type);
      ok = r.ok;
      msg = r.msg;
      filename = r.path;
    }
  }
  net::update_action_config_return_code(action_config, ok, ok ? 0 : 1, msg);
  action_config["filename"] = filename;
  return ok;
}

bool process_service_uploadFolvaneServiceLog(net::TavoApiService& api, const ActionRecord& record,
                                             const fs::path& agent_root,
                                             const std::string& server_host) {
  // Works on a copy: process_upload writes its arguments' results into the record it gets, and the
  // caller's record must stay as it is.
  ActionRecord logs = record;
  logs.json = net::filter_action_config_for_server(record.json);
  logs.json["arg1"] = (agent_root / "log").string();
  logs.json["arg2"] = "*.log";
  // Ends up as text/plain with charset detection.
  logs.json["arg3"] = "system";
  spdlog::info("upload the agent logs to {}", server_host);
  return process_upload(api, logs, agent_root);
}

}  // namespace tavo::actions
