// The older single-file `download`.
#include <spdlog/spdlog.h>

#include <optional>
#include <regex>
#include <string>

#include "actions/download_action.h"
#include "actions/download_rules.h"
#include "common/digest.h"
#include "common/encoding.h"
#include "common/json_fields.h"
#include "config/deployment.h"
#include "net/api_service.h"
#include "net/http_stream.h"
#include "net/status_update.h"
#include "platform/file_stream.h"

namespace tavo::actions {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// Reported as the file name when no name from the answer was accepted.
constexpr const char* kNoName = "download.unknown";
// A stalled transfer ends after this long without a byte; the action's own budget still
// bounds the whole.
constexpr auto kIdleLimit = std::chrono::minutes(10);

// "scheme://host[:port]" of a URL, lower case.
std::string origin_of(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return "";
  size_t end = url.find_first_of("/?#", scheme + 3);
  return to_lower(url.substr(0, end));
}

// Writes the body under the name of Content-Disposition in the work directory, taking its
// SHA-1 on the way.
class NamedFileReceiver : public net::StreamSink {
 public:
  bool on_head(const net::StreamHead& head) override {
    // Kept before any check, so that the caller can report the status of an answer that is refused
    // here.
    status = head.status;
    if (head.status >= 400 || head.status < 200 || head.status >= 300) return false;
    const std::string* disposition = head.headers.find("Content-Disposition");
    if (disposition == nullptr || to_lower(*disposition).find("filename=") == std::string::npos) {
      // Neither name nor failure is set here; with a 2xx status the caller reads that as an answer
      // that names no file.
      return false;
    }
    // The empty URL rules out a name from the address: only the header may name the file. An
    // absent result becomes "", which plain_file_name refuses.
    auto reported = reported_file_name(disposition, "");
    StatusOr<std::string> plain = plain_file_name(reported.value_or(""));
    if (!plain.ok()) {
      failure = plain.message();
      return false;
    }
    // Set before the file is opened, so that a failed open is still reported under its name.
    name = *plain;
    file.emplace(fs::current_path() / *name);
    if (!file->is_open()) {
      failure = "unable to open " + *name + " for writing: " + file->error();
      return false;
    }
    return true;
  }
  bool on_body(std::string_view bytes) override {
    // Relies on on_head having returned true, since only then is the file open. Digest and size
    // grow after a successful write, so they cover just the bytes handed to the file.
    file->write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!*file) {
      failure = "unable to write " + name.value_or("") + ": " + file->error();
      return false;
    }
    sha1.update(bytes);
    size += bytes.size();
    return true;
  }

  long status = 0;
  std::optional<std::string> name;
  std::optional<std::string> failure;
  std::optional<platform::OutputFile> file;
  Digest sha1 = *Digest::create("sha1");
  std::uint64_t size = 0;
};

void write_fields(json& record, bool ok, const std::string& msg, const std::string& filename) {
  record["ok"] = ok;
  record["returnCode"] = ok ? 0 : 1;
  record["msg"] = msg;
  record["filename"] = filename;
}

}  // namespace

bool process_download_v1(net::TavoApiService& api, json& action_config,
                         const fs::path& agent_root) {
  std::string url = string_field(action_config, "arg1");
  static const std::regex kUrl(R"(^https?://[\w-]+(\.[\w-]+)+)");
  if (!std::regex_search(url, kUrl)) {
    spdlog::error("download: {} is no http or https URL", net::mask_proxy_credentials(url));
    return false;
  }
  std::string expected = string_field(action_config, "arg2");
  std::string server = api.get_server_host();
  if (!server.empty() && server.find("://") == std::string::npos) server = "https://" + server;
  // Scheme, host and port must all agree before the API client, which carries the bearer token, is
  // used. The test for an empty server keeps an unset host from matching.
  bool from_server = !server.empty() && origin_of(url) == origin_of(server);
  spdlog::info("download {} {}", net::mask_proxy_credentials(url),
               from_server ? "from the TAVO server" : "");

  NamedFileReceiver receiver;
  std::string error;
  if (from_server) {
    // Reached with an http URL only if the configured server is itself given as http, because the
    // scheme is part of the origin.
    if (!url.starts_with("https://")) {
      write_fields(action_config, false, "The bearer token is never sent over plain http: " + url,
                   kNoName);
      return false;
    }
    // The API client holds at most its reply limit in memory and checks the signature of the
    // whole body before a byte is written.
    net::ApiResponse reply = api.request("GET", url, {.timeout = std::chrono::seconds(3600)});
    if (!reply.ok || !reply.reply) {
      error = reply.error.value_or("request failed");
    } else {
      net::StreamHead head{
          .status = reply.reply->status, .headers = reply.reply->headers, .effective_url = url};
      // The body arrives as one piece and goes through the same receiver as a streamed one, so the
      // evaluation below serves both ways. A failed write is kept in receiver.failure.
      if (receiver.on_head(head)) receiver.on_body(reply.reply->body);
    }
  } else {
    net::StreamRequest request;
    request.url = url;
    request.session.verify = true;
    request.session.ca_file = agent_root / config::deployment().ca_bundle;
    request.timeout = kIdleLimit;
    net::StreamResult result = net::stream_get(request, receiver);
    // An abort by the sink is no transport error: the receiver itself said stop, and its status or
    // failure tells the reason below.
    if (!result.ok() && result.error_kind != net::StreamErrorKind::kAbortedBySink) {
      error = result.error;
    }
  }
  // Closed before the outcome is judged, because buffered bytes may fail only now. An earlier
  // failure is kept, as it is nearer to the cause.
  bool written = receiver.file && receiver.file->close();
  if (!receiver.failure && receiver.file && !written) {
    receiver.failure = "unable to write the file: " + receiver.file->error();
  }
  std::string filename = receiver.name.value_or(kNoName);

  std::string msg;
  bool ok = false;
  // The order goes from the transport to the content. The missing name comes after the status
  // test, since a refused status also leaves the name unset.
  if (!error.empty()) {
    msg = "download failed: " + error;
  } else if (receiver.failure) {
    msg = "download failed: " + *receiver.failure;
  } else if (receiver.status < 200 || receiver.status >= 300) {
    msg = "download failed with http statuscode " + std::to_string(receiver.status);
  } else if (!receiver.name) {
    msg = "download failed: the answer names no file (no Content-Disposition)";
  } else {
    ok = true;
    std::string computed = receiver.sha1.hex();
    // An empty arg2 means that no checksum was asked for. Upper and lower case hex digits are
    // equal.
    if (!expected.empty() && !iequals(computed, expected)) {
      ok = false;
      msg = "hash missmatch. downloaded file: " + computed + " != " + expected +
            ". file size: " + std::to_string(receiver.size);
    }
  }
  if (!msg.empty()) spdlog::error("{}", msg);
  write_fields(action_config, ok, msg, filename);
  return ok;
}

}  // namespace tavo::actions
