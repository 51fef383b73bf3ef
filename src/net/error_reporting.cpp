/*
 * Turns messages and exceptions into JSON events and delivers them in the background. The sentry_
 * functions fetch the process-wide reporter through guarded, which logs exceptions instead of
 * passing them on. ErrorReportingClient collects tags, user and breadcrumbs under its mutex, and
 * capture copies them into the event before handing it to the transport. StoreTransport serializes
 * the event on the calling thread and queues the text; its worker takes one text at a time and
 * posts it with the lock released. init_sentry has to install a reporter first, as calls made
 * before that do nothing.
 */
#include "net/error_reporting.h"

#include <curl/curl.h>
#include <openssl/rand.h>
#include <spdlog/spdlog.h>

#include <array>
#include <chrono>
#include <system_error>
#include <typeinfo>

#include "common/encoding.h"
#include "common/json_fields.h"
#include "common/json_parse.h"
#include "common/thread_name.h"
#include "net/curl_sockets.h"
#include "net/https_config.h"
#include "platform/system_info.h"

namespace tavo::net {

namespace {

constexpr std::array<std::string_view, 3> kFilteredThreads = {"send_stdout", "stdout_reader",
                                                              "stderr_reader"};
// Keep these in lower case: looks_secret lowers the field name before it searches for them.
constexpr std::array<std::string_view, 6> kSecretWords = {
    "password", "authentication", "authorization", "token", "key", "secret"};
constexpr std::array<std::string_view, 6> kIdentifyingFields = {
    "jobId", "jobTaskId", "jobTaskHardwareId", "actionId", "stackPosition", "command"};
constexpr std::string_view kMasked = "********";
constexpr size_t kMaxTextInBreadcrumb = 1024;
constexpr auto kReportingMaxAge = std::chrono::hours(24 * 90);

// A word counts anywhere in the name, so "jobToken" is masked through "token", and so is a
// harmless "keyboard" through "key".
bool looks_secret(const std::string& field) {
  std::string lower = to_lower(field);
  for (auto word : kSecretWords) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

std::string new_event_id() {
  std::array<unsigned char, 16> bytes{};
  RAND_bytes(bytes.data(), static_cast<int>(bytes.size()));
  return hex_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

double seconds_since_epoch(WallTime time) {
  return std::chrono::duration<double>(time.time_since_epoch()).count();
}

nlohmann::json stack_trace() {
  nlohmann::json frames = nlohmann::json::array();
  auto symbols = platform::current_stack_frames(3);
  // The service expects the outermost frame first.
  for (auto it = symbols.rbegin(); it != symbols.rend(); ++it) {
    frames.push_back({{"function", *it}});
  }
  return {{"frames", frames}};
}

std::mutex& reporter_mutex() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<ErrorReporter>& reporter_slot() {
  static std::shared_ptr<ErrorReporter> reporter;
  return reporter;
}

// The local shared_ptr keeps the reporter alive while body runs, even if another thread replaces
// it meanwhile. The slot's mutex is already released by then, so a slow body does not hold up
// other callers.
template <class Body>
void guarded(std::string_view operation, Body body) {
  try {
    if (auto reporter = error_reporter()) body(*reporter);
  } catch (const std::exception& ex) {
    spdlog::error("Unable to {} {}", operation, ex.what());
  }
}

// Claiming every byte lets the transfer go on; a smaller count would make libcurl abort it.
// Without this callback libcurl would write the reply to standard output.
size_t discard_body(char*, size_t size, size_t count, void*) { return size * count; }

}  // namespace

bool is_filtered_thread(std::string_view thread_name) {
  for (auto name : kFilteredThreads) {
    if (thread_name == name) return true;
  }
  return false;
}

namespace {

// `levels` is how many more lists and maps may be opened. What lies deeper is masked whole: it
// cannot be looked at without risking the stack, so it may hold a secret.
nlohmann::json mask_secrets_within(const nlohmann::json& data, int levels) {
  // With one level left, {"a": {"b": 1}} is opened but its inner map arrives here with zero and
  // becomes the mask. Plain values are still handled normally at level zero.
  if (data.is_structured() && levels == 0) return kMasked;
  if (data.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [field, value] : data.items()) {
      // A secret field is masked whole, even if it holds a map or list. Null stays null, so the
      // report still shows that the value was not set.
      out[field] = looks_secret(field) && !value.is_null() ? nlohmann::json(kMasked)
                                                           : mask_secrets_within(value, levels - 1);
    }
    return out;
  }
  if (data.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& value : data) out.push_back(mask_secrets_within(value, levels - 1));
    return out;
  }
  if (data.is_string()) {
    // A URL may carry its own user name and password (a download source's proxy, say).
    const std::string& raw = data.get_ref<const std::string&>();
    std::string text = raw.find("://") != std::string::npos ? mask_proxy_credentials(raw) : raw;
    // The cut comes after the masking, so it cannot split a URL's credentials before they are
    // recognized. It counts bytes: 2000 become 1024 plus three dots, possibly ending inside a
    // UTF-8 character, which the replace handler in StoreTransport::send tolerates.
    if (text.size() > kMaxTextInBreadcrumb) return text.substr(0, kMaxTextInBreadcrumb) + "...";
    return text;
  }
  return data;
}

}  // namespace

nlohmann::json mask_secrets(const nlohmann::json& data) {
  return mask_secrets_within(data, kMaxJsonWalkDepth);
}

nlohmann::json action_breadcrumb_data(const nlohmann::json& action_config) {
  if (!action_config.is_object()) return nlohmann::json::object();
  if (action_config.contains("disable_logging") && truthy(action_config["disable_logging"])) {
    nlohmann::json only_ids = nlohmann::json::object();
    for (auto field : kIdentifyingFields) {
      auto it = action_config.find(field);
      if (it != action_config.end()) only_ids[std::string(field)] = *it;
    }
    return mask_secrets(only_ids);
  }
  return mask_secrets(action_config);
}

// The clock is kept by reference and must outlive the client.
ErrorReportingClient::ErrorReportingClient(std::string release,
                                           std::unique_ptr<EventTransport> transport, Clock& clock)
    : release_(std::move(release)), transport_(std::move(transport)), clock_(clock) {}

void ErrorReportingClient::capture_message(const std::string& message, const std::string& level) {
  // Messages carry the calling thread's stack, as exceptions do.
  nlohmann::json thread = {{"current", true}, {"stacktrace", stack_trace()}};
  capture(level, {{"message", {{"formatted", message}}},
                  {"threads", {{"values", nlohmann::json::array({thread})}}}});
}

void ErrorReportingClient::capture_exception(const std::exception& ex) {
  // For a polymorphic object typeid gives the dynamic class, so a std::runtime_error is not
  // reported as std::exception. The stack is that of the code calling this method, not of the
  // throw.
  nlohmann::json exception = {
      {"type", typeid(ex).name()}, {"value", ex.what()}, {"stacktrace", stack_trace()}};
  capture("error", {{"exception", {{"values", {exception}}}}});
}

void ErrorReportingClient::set_user(const std::string& id) {
  std::lock_guard lock(mu_);
  user_ = id;
}

void ErrorReportingClient::set_tag(const std::string& key, const std::string& value) {
  std::lock_guard lock(mu_);
  tags_[key] = value;
}

void ErrorReportingClient::add_breadcrumb(Breadcrumb crumb) {
  // The entry is built and masked before the lock is taken, so a large record does not hold up
  // other threads. Two threads may therefore append in a different order than their timestamps.
  nlohmann::json entry = {{"timestamp", seconds_since_epoch(clock_.now())},
                          {"category", crumb.category},
                          {"message", crumb.message},
                          {"level", crumb.level},
                          {"data", mask_secrets(crumb.data)}};
  std::lock_guard lock(mu_);
  breadcrumbs_.push_back(std::move(entry));
  // The oldest entry makes room: the 101st breadcrumb pushes out the first.
  if (breadcrumbs_.size() > kMaxBreadcrumbs) breadcrumbs_.pop_front();
}

void ErrorReportingClient::capture(const std::string& level, nlohmann::json body) {
  const std::string& thread = tavo::thread_name();
  // Tested first, so a filtered thread costs no event id and no copy of the breadcrumbs.
  if (is_filtered_thread(thread)) return;
  nlohmann::json event = std::move(body);
  event["event_id"] = new_event_id();
  event["timestamp"] = seconds_since_epoch(clock_.now());
  event["platform"] = "native";
  event["level"] = level;
  event["logger"] = "tavo-agent";
  event["release"] = release_;
  {
    // The lock covers only the copying. It is released before send, so the transport never runs
    // under it.
    std::lock_guard lock(mu_);
    event["tags"] = tags_;
    if (!user_.empty()) event["user"] = {{"id", user_}};
    event["breadcrumbs"] = {{"values", breadcrumbs_}};
  }
  // Written to the event's copy, so one thread's name does not leak into the tags of later events.
  event["tags"]["thread_name"] = thread;
  transport_->send(std::move(event));
}

StoreTransport::StoreTransport(std::string endpoint, std::string key, StoreTransportOptions options)
    : endpoint_(std::move(endpoint)), key_(std::move(key)), options_(std::move(options)) {
  static std::once_flag curl_ready;
  std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  // The worker starts last, when libcurl is initialized and the members that run() uses are built.
  worker_ = std::thread([this] { run(); });
}

StoreTransport::~StoreTransport() {
  {
    std::lock_guard lock(mu_);
    // Set under the mutex, so the worker cannot miss it between testing its condition and going to
    // sleep.
    stopping_ = true;
  }
  cv_.notify_all();
  // Waits for a post in progress as well, so destruction can last longer than the grace period.
  worker_.join();
}

void StoreTransport::send(nlohmann::json event) {
  // Invalid UTF-8, in an exception text for instance, is replaced instead of making dump throw.
  std::string body = event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  {
    std::lock_guard lock(mu_);
    // A full queue refuses the new event and keeps the older ones. With a capacity of 32, the 33rd
    // waiting event is counted as dropped; the one being posted has already left the queue.
    if (stopping_ || queue_.size() >= options_.queue_capacity) {
      ++dropped_;
      return;
    }
    queue_.push_back(std::move(body));
  }
  cv_.notify_one();
}

void StoreTransport::run() {
  set_thread_name("error_reporting");
  std::optional<MonoTime> deadline;
  std::unique_lock lock(mu_);
  while (true) {
    cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_ && !deadline) {
      // Set once, when the worker first sees the stop. It limits when a post may start, not how
      // long it runs: with the defaults, one begun after 1999 ms may still use its 5000 ms
      // time-out.
      deadline = std::chrono::steady_clock::now() + Millis(options_.shutdown_grace_ms);
    }
    // The wait returns with an empty queue only when stopping, so an idle worker never leaves
    // here.
    if (queue_.empty() || (deadline && std::chrono::steady_clock::now() >= *deadline)) break;
    std::string body = std::move(queue_.front());
    queue_.pop_front();
    // Released during the network call, so send can queue further events meanwhile. The body was
    // moved out first because the queue may change.
    lock.unlock();
    post(body);
    lock.lock();
  }
  dropped_ += queue_.size();
  queue_.clear();
}

// Each event gets its own handle and connection. A failed post is logged but neither retried nor
// added to dropped_.
void StoreTransport::post(const std::string& body) const {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return;
  open_sockets_close_on_exec(curl.get());
  std::string auth = fmt::format(
      "X-Sentry-Auth: Sentry sentry_version=7, sentry_client=tavo-agent/1.0, sentry_key={}", key_);
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr,
                                                                      &curl_slist_free_all);
  headers.reset(curl_slist_append(headers.release(), "Content-Type: application/json"));
  headers.reset(curl_slist_append(headers.release(), auth.c_str()));
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, endpoint_.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  // libcurl does not copy the body or the header list, so both must live until curl_easy_perform
  // returns.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, options_.timeout_ms);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, options_.connect_timeout_ms);
  // Keeps libcurl from using signals for time-outs, which does not suit a process with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &discard_body);
  if (!options_.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options_.ca_file.c_str());
  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // CURLE_OK only means that a reply arrived; an HTTP 429 comes with it too, hence the status
  // test.
  if (rc != CURLE_OK || status < 200 || status >= 300) {
    spdlog::debug("error report not delivered: {} (HTTP {})", curl_easy_strerror(rc), status);
  }
}

void set_error_reporter(std::shared_ptr<ErrorReporter> reporter) {
  std::lock_guard lock(reporter_mutex());
  reporter_slot() = std::move(reporter);
}

// Returns a counted copy, so a caller can go on using the reporter after set_error_reporter has
// replaced it.
std::shared_ptr<ErrorReporter> error_reporter() {
  std::lock_guard lock(reporter_mutex());
  return reporter_slot();
}

bool init_sentry(const SentryContext& context, const config::DeploymentSettings& settings,
                 Clock& clock, const TransportFactory& make_transport) {
  try {
    std::filesystem::path version_file = context.agent_root / "version.txt";
    std::error_code ec;
    auto modified = std::filesystem::last_write_time(version_file, ec);
    // A missing or unreadable version.txt skips the age test, and reporting may still start.
    if (!ec) {
      auto age = clock.now() - std::chrono::file_clock::to_sys(modified);
      // The limit is 2160 hours: a file of exactly that age passes, while one of 2172 hours stops
      // reporting and is logged as 90.50 days.
      if (age > kReportingMaxAge) {
        double days = std::chrono::duration<double, std::ratio<86400>>(age).count();
        spdlog::info("version.txt is {:.2f} days old, error reporting is not started", days);
        return false;
      }
    }
    if (settings.error_reporting_endpoint.empty() || settings.error_reporting_key.empty()) {
      spdlog::debug("No error reporting endpoint configured, error reporting is not started");
      return false;
    }
    std::unique_ptr<EventTransport> transport;
    // A factory replaces only the transport; the endpoint and key were already required above.
    if (make_transport) {
      transport = make_transport(settings, context.agent_root);
    } else {
      StoreTransportOptions options;
      std::filesystem::path ca = context.agent_root / settings.ca_bundle;
      // The emptiness test matters because joining an empty name to agent_root gives the directory
      // itself, which exists. If the bundle is absent, ca_file stays empty.
      if (!settings.ca_bundle.empty() && std::filesystem::exists(ca, ec)) {
        options.ca_file = ca.string();
      }
      transport = std::make_unique<StoreTransport>(settings.error_reporting_endpoint,
                                                   settings.error_reporting_key, options);
    }
    auto client =
        std::make_shared<ErrorReportingClient>(context.agent_version, std::move(transport), clock);
    client->set_tag("agent_version", context.agent_version);
    client->set_tag("org_username", context.org_username);
    client->set_tag("agent_server", context.agent_server);
    client->set_tag("ws_server", context.ws_server);
    // Published only after the tags are set, so the first event from another thread already
    // carries them.
    set_error_reporter(std::move(client));
    return true;
  } catch (const std::exception& ex) {
    spdlog::error("Unable to init Sentry {}", ex.what());
    return false;
  }
}

void sentry_set_hardware_id(const std::string& hardware_id) {
  guarded("sentry_set_hardware_token",
          [&](ErrorReporter& reporter) { reporter.set_user(hardware_id); });
}

void sentry_set_hardware_token(const std::string& hardware_id) {
  sentry_set_hardware_id(hardware_id);
}

void sentry_set_server(const std::string& server) {
  guarded("sentry_set_server",
          [&](ErrorReporter& reporter) { reporter.set_tag("server", server); });
}

void sentry_set_action_config(const nlohmann::json& action_config) {
  guarded("sentry_set_action_config", [&](ErrorReporter& reporter) {
    auto text = [&](const char* field) {
      // A missing field throws, and guarded logs it. Without "actor" nothing is recorded; without
      // "command" the actor tag is set, but no command tag or breadcrumb follows.
      const auto& value = action_config.at(field);
      // Strings are taken as they are, because dump would put quotes around them.
      return value.is_string() ? value.get<std::string>() : value.dump();
    };
    reporter.set_tag("actor", text("actor"));
    reporter.set_tag("command", text("command"));
    reporter.add_breadcrumb(
        {"action", text("command"), action_breadcrumb_data(action_config), "info"});
  });
}

void sentry_capture_message(const std::string& message) {
  // The level is the interface's default, "info", and the event is dropped when the calling thread
  // is a filtered one.
  guarded("sentry_capture_message",
          [&](ErrorReporter& reporter) { reporter.capture_message(message); });
}

}  // namespace tavo::net
