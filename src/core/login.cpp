/*
 * Logs the agent in to its server: signs the nonce, login and register requests with the key of
 * its identity and hands the token it gets to the service's API client. A login starts at the
 * nonce step, and each answer may name the next step, which process_next_step turns into another
 * round, a wait, an update or a stop of the service. The nonce answer is kept in nonce_ and must
 * be there before the login step can send anything. One thread at a time holds the login slot and
 * with it the login state, while identity_ has a mutex of its own, so payloads can be decrypted
 * during a login. init_jwt_data comes first: it picks the server and loads or creates the
 * identity.
 */
#include "core/login.h"

#include <fmt/format.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <spdlog/spdlog.h>

#include <sstream>

#include "actions/self_update.h"
#include "common/encoding.h"
#include "common/json_fields.h"
#include "common/json_parse.h"
#include "common/time_format.h"
#include "config/config_store.h"
#include "core/tavo_service.h"
#include "identity/jwt_claims.h"
#include "identity/message_crypto.h"
#include "net/error_reporting.h"
#include "platform/file_stream.h"
#include "platform/process_info.h"
#include "platform/system_info.h"

namespace tavo::core {

namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Sixteen random bytes become 32 hex digits, which are cut into the groups 8-4-4-4-12.
std::string new_uuid4() {
  unsigned char b[16];
  RAND_bytes(b, sizeof b);
  // The UUID standard fixes these bits for version 4: the high half of byte 6 is 4 and the top two
  // bits of byte 8 are 10. So 0xA7 in byte 6 becomes 0x47, and 0xFF in byte 8 becomes 0xBF.
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  std::string hex = hex_encode(std::string(reinterpret_cast<char*>(b), sizeof b));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

// An empty file gives an empty string and one that cannot be opened gives no value, so callers can
// tell the two apart.
std::optional<std::string> read_file(const std::filesystem::path& path) {
  platform::InputFile in(path);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Missing and null both give an empty text. A value of another type gives its JSON text, so the
// number 42 becomes "42" and can be compared or logged without a type error.
std::string text_of(const json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return {};
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// A value that counts as present for the last-login file: not missing, empty or zero.
bool has_value(const json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return false;
  if (it->is_string()) return !it->get<std::string>().empty();
  if (it->is_number()) return it->get<double>() != 0;
  // Booleans, arrays and objects count whatever they hold, so false and [] are present.
  return true;
}

// The OU of the certificate's subject: the host name the identity was made for.
std::string certificate_host_name(X509* certificate) {
  X509_NAME* name = X509_get_subject_name(certificate);
  int index = name ? X509_NAME_get_index_by_NID(name, NID_organizationalUnitName, -1) : -1;
  // An empty result makes host_name() fall back to the machine's current name.
  if (index < 0) return {};
  // OpenSSL allocates this buffer and leaves it to the caller, so the text is copied out before
  // OPENSSL_free. A negative length means nothing was allocated.
  unsigned char* utf8 = nullptr;
  int len = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)));
  if (len < 0) return {};
  std::string text(reinterpret_cast<char*>(utf8), static_cast<size_t>(len));
  OPENSSL_free(utf8);
  return text;
}

const char* py_bool(bool value) { return value ? "True" : "False"; }

// Valid JSON that is not an object, such as [1] or "ok", is refused too, so callers can look up
// keys in the result without checking its type.
std::optional<json> parse_object(std::string_view body) {
  auto doc = parse_json_or_discarded<json>(body);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  return doc;
}

}  // namespace

// Hooks that the caller has set are kept; only empty ones get the real implementation, so the
// other methods can call them without a check.
JwtLogin::JwtLogin(JwtLoginOptions options) : options_(std::move(options)) {
  if (!options_.read_connection) {
    // The path is captured by value, so the stored function holds no pointer back into this
    // object.
    options_.read_connection = [root = options_.agent_root] {
      return config::get_config_with_key(root);
    };
  }
  if (!options_.host_name) options_.host_name = [] { return platform::host_name(); };
  if (!options_.make_client) {
    options_.make_client = [](ordered_json config) {
      return std::make_unique<net::TavoApiService>(std::move(config));
    };
  }
}

// host_name_ is empty until an identity is loaded, and stays so when its certificate carries no
// OU; the machine is then asked at each call.
std::string JwtLogin::host_name() const {
  return host_name_.empty() ? options_.host_name() : host_name_;
}

// Loading and creating the keys both take this hash, so the two must go on deriving it in the same
// way.
std::string JwtLogin::get_machine_guid_hash() const {
  return identity::machine_guid_hash(options_.machine_guid, options_.settings.machine_guid_salt);
}

// Gives the slot back when a holder leaves, also by an exception.
class JwtLogin::SlotRelease {
 public:
  // Build one only after take_slot has returned true: the destructor gives up one level of the
  // slot without asking whether this thread holds it.
  explicit SlotRelease(JwtLogin& login) : login_(login) {}
  ~SlotRelease() { login_.release_slot(); }
  SlotRelease(const SlotRelease&) = delete;
  SlotRelease& operator=(const SlotRelease&) = delete;

 private:
  JwtLogin& login_;
};

// True means that the calling thread holds the slot and owes one release_slot for this call. False
// means that the slot is held by another thread that is sleeping before a retry, or that the
// service stops.
bool JwtLogin::take_slot(TavoService& service) {
  std::unique_lock lock(slot_mu_);
  auto me = std::this_thread::get_id();
  // Without this a holder that comes back in would wait for itself. The second entry raises the
  // depth from 1 to 2, and two releases are then needed to free the slot.
  if (slot_holder_ == me) {
    ++slot_depth_;
    return true;
  }
  // A waiter stays while the holder is working, since the result may serve it too, but leaves when
  // the holder starts to back off, which can last minutes.
  slot_changed_.wait(lock,
                     [&] { return !slot_holder_ || holder_backing_off_ || !service.isrunning(); });
  // Only the holder is looked at here, so a free slot is taken even when the service is stopping;
  // the login steps check for the stop themselves.
  if (slot_holder_) return false;
  slot_holder_ = me;
  slot_depth_ = 1;
  holder_backing_off_ = false;
  return true;
}

void JwtLogin::release_slot() {
  {
    std::lock_guard lock(slot_mu_);
    // An inner release only lowers the depth: from 2 to 1 the slot stays held, and the outermost
    // release frees it.
    if (--slot_depth_ > 0) return;
    slot_holder_.reset();
    holder_backing_off_ = false;
  }
  // The mutex is already free here, so woken waiters can go on at once. One of them takes the slot
  // and the others find it held and wait again.
  slot_changed_.notify_all();
}

// Wakes the waiters but changes nothing they check, so the service must already report that it is
// not running, or they go back to waiting.
void JwtLogin::interrupt() {
  // Taken so that a waiter between its look at the service and its wait cannot miss this.
  { std::lock_guard lock(slot_mu_); }
  slot_changed_.notify_all();
}

// For the slot holder only. The slot stays held during the sleep, but the flag lets waiting
// threads give up and go on with what they have.
void JwtLogin::back_off(TavoService& service, int minimum_seconds) {
  {
    std::lock_guard lock(slot_mu_);
    holder_backing_off_ = true;
  }
  slot_changed_.notify_all();
  // Slept without slot_mu_: holding it would block each take_slot call on the mutex, where it
  // could not see the flag.
  service.sleep_waiting_for_server_progressiv(minimum_seconds);
  std::lock_guard lock(slot_mu_);
  // From here on new callers wait for the result again. Should the sleep throw, the final
  // release_slot clears the flag instead.
  holder_backing_off_ = false;
}

// The mutex covers only the copying of the pointer. The caller's share keeps the keys alive when a
// later load or deletion replaces them.
std::shared_ptr<const identity::AgentIdentity> JwtLogin::identity() const {
  std::lock_guard lock(identity_mu_);
  return identity_;
}

// The server is taken from the configuration, else from the last login, else from the default
// host. When the slot cannot be had, the server and the identity stay as they are.
void JwtLogin::init_jwt_data(TavoService& service) {
  if (!take_slot(service)) return;
  SlotRelease release(*this);
  auto connection = options_.read_connection();
  if (connection.server_host) {
    jwt_login_server_ = *connection.server_host;
  } else if (auto last = get_jwt_login_server_from_last_login_data()) {
    spdlog::warn("init_jwt_data: No serverHost found in config, try with last login data");
    jwt_login_server_ = *last;
  } else {
    // The default setting is a bare host, so the scheme is added here; the values from the other
    // two sources are used as they stand.
    jwt_login_server_ = "https://" + options_.settings.default_api_host;
    spdlog::warn("init_jwt_data: No serverHost found, using the default server {}",
                 jwt_login_server_);
  }
  load_or_create_identity(service, connection.username);
}

void JwtLogin::load_or_create_identity(TavoService& service,
                                       const std::optional<std::string>& org_uuid) {
  if (!load_agent_uuid_and_cert()) {
    spdlog::warn("load_agent_uuid_and_cert: No agent uuid found, creating new one");
    // The configured username goes into a new identity as its organisation id, with
    // kNullMachineGuid in its place when none is configured.
    create_agent_uuid_and_cert(org_uuid.value_or(kNullMachineGuid));
  }
  service.set_identity_ids(agent_uuid_, org_uuid_);
}

// The members change only after load_keys has succeeded, so a failed load leaves the ids and the
// identity held before untouched.
bool JwtLogin::load_agent_uuid_and_cert() {
  auto text = read_file(certs_dir() / identity::kAgentUuidFile);
  if (!text) {
    spdlog::info("load_agent_uuid: no uuid found");
    return false;
  }
  // The UUID is compared as exact text elsewhere, so a line end in the file must not become part
  // of it.
  std::string uuid = trim(*text);
  auto identity = identity::load_keys(options_.agent_root, uuid, get_machine_guid_hash(),
                                      options_.settings.private_key_password_prefix, real_clock());
  if (!identity.ok()) {
    spdlog::error("load_agent_uuid: Unable to load uuid {}", identity.message());
    return false;
  }
  agent_uuid_ = uuid;
  org_uuid_ = identity->org_uuid;
  // This empties the load result, which is why org_uuid_ is copied from it first. The object is
  // built before the mutex is taken, so readers are held up only for the pointer swap.
  auto loaded = std::make_shared<const identity::AgentIdentity>(std::move(*identity));
  // The server accepts a registration only when hostName equals the certificate's OU, so a
  // host renamed after the identity was made keeps the name the certificate carries.
  host_name_ = certificate_host_name(loaded->certificate.get());
  {
    std::lock_guard lock(identity_mu_);
    identity_ = std::move(loaded);
  }
  if (std::string current = options_.host_name(); !host_name_.empty() && host_name_ != current) {
    spdlog::info("host name {} differs from the agent certificate's {}, using the certificate's",
                 current, host_name_);
  }
  return true;
}

// The UUID is stored first, then the keys are made for it, and at last everything is read back
// from disk. So the members are set in one place only, and true means that the stored identity can
// be loaded.
bool JwtLogin::create_agent_uuid_and_cert(const std::string& org_uuid) {
  std::string uuid = new_uuid4();
  if (auto s = identity::ensure_private_directory(certs_dir()); !s.ok()) {
    spdlog::error("unable to create {}: {}", certs_dir().string(), s.message());
    return false;
  }
  if (auto s = identity::write_owner_only_file(certs_dir() / identity::kAgentUuidFile, uuid);
      !s.ok()) {
    spdlog::error("unable to store the agent uuid: {}", s.message());
    return false;
  }
  spdlog::info("Agent UUID stored: {}", uuid);
  // The machine's current name is asked directly, because host_name() may still answer with the
  // name from an earlier certificate.
  auto made = identity::create_keys(options_.agent_root, uuid, options_.host_name(), org_uuid,
                                    get_machine_guid_hash(),
                                    options_.settings.private_key_password_prefix, real_clock());
  if (!made.ok()) {
    spdlog::error("unable to create the agent identity: {}", made.message());
    return false;
  }
  return load_agent_uuid_and_cert();
}

void JwtLogin::delete_agent_uuid_and_cert() {
  std::error_code ec;
  for (const char* name :
       {identity::kAgentUuidFile, identity::kAgentPrivateKeyFile, identity::kAgentCertFile}) {
    // With an error code, a file that is already gone is no failure, so a deletion that stopped
    // halfway can be repeated. The UUID file goes first: without it the next load finds no
    // identity and a new one is made.
    std::filesystem::remove(certs_dir() / name, ec);
    if (ec) {
      spdlog::error("Unable to delete agent uuid and cert files: {}", ec.message());
      return;
    }
  }
  spdlog::info("Deleted agent uuid and cert files");
  std::lock_guard lock(identity_mu_);
  identity_.reset();
}

std::optional<json> JwtLogin::load_last_login_data() const {
  auto text = read_file(certs_dir() / kLastLoginFile);
  if (!text) {
    spdlog::info("load_login_data: last_login_data.json not found; probably first login?");
    return std::nullopt;
  }
  auto doc = parse_json_or_discarded<json>(*text);
  if (doc.is_discarded() || !doc.is_object()) {
    spdlog::error("load_login_data: JSON decode error {}", "not a JSON object");
    return std::nullopt;
  }
  std::string stored = text_of(doc, "agentUuid");
  // The counters in the file belong to one agent UUID. After the identity has been made anew they
  // are dropped here instead of being sent for the new one.
  if (stored != agent_uuid_) {
    spdlog::warn("load_login_data: Agent UUID does not match {} != {}", stored, agent_uuid_);
    return std::nullopt;
  }
  return doc;
}

std::optional<std::string> JwtLogin::get_jwt_login_server_from_last_login_data() const {
  // Before the identity is loaded the stored UUID is compared with the one on disk.
  auto uuid = read_file(certs_dir() / identity::kAgentUuidFile);
  auto text = read_file(certs_dir() / kLastLoginFile);
  if (!uuid || !text) return std::nullopt;
  auto doc = parse_json_or_discarded<json>(*text);
  if (doc.is_discarded() || !doc.is_object() || text_of(doc, "agentUuid") != trim(*uuid)) {
    return std::nullopt;
  }
  auto server = text_of(doc, "jwt_login_server");
  // An absent or empty entry counts as no server, which sends init_jwt_data on to the default
  // host.
  return server.empty() ? std::nullopt : std::optional<std::string>(server);
}

void JwtLogin::store_login_data(TavoService& service, const json& answer) {
  // When either value is missing the earlier file stays as it was. A count of 0 counts as missing
  // here.
  if (!has_value(answer, "lastJwtLoginTimestamp") || !has_value(answer, "jwtLoginCount")) {
    spdlog::error("store_login_data: lastJwtLoginTimestamp or jwtLoginCount missing, not stored");
    return;
  }
  ordered_json doc;
  doc["lastJwtLoginTimestamp"] = answer["lastJwtLoginTimestamp"];
  doc["jwtLoginCount"] = answer["jwtLoginCount"];
  // The UUID decides whether the file is accepted when it is read again, orgUuid is taken over by
  // update_nonce, and jwt_login_server is the fallback when the configuration names no server.
  doc["agentUuid"] = agent_uuid_;
  doc["orgUuid"] = org_uuid_;
  doc["agentVersion"] = service.agent_version();
  doc["jwt_login_server"] = jwt_login_server_;
  auto written = identity::write_owner_only_file(certs_dir() / kLastLoginFile, doc.dump(4));
  // A failed write is reported but not returned, so the login goes on with its token.
  if (!written.ok()) {
    spdlog::error("store_login_data: Unable to store login data {}", written.message());
    service.log_error_msg_to_syslog("TAVO Agent is unable to store login data " +
                                    written.message());
  }
}

void JwtLogin::delete_last_login_data() {
  std::error_code ec;
  if (std::filesystem::remove(certs_dir() / kLastLoginFile, ec)) {
    spdlog::info("Deleted last login data file");
  }
}

// The inventory is usable only when it names the host. A missing key, an empty list or a value
// that is not a string makes the lookup throw, so {"hardwareList":{"Win32_ComputerSystem":[]}}
// fails at the first list element and returns false.
bool JwtLogin::validate_register_json(const std::optional<std::string>& text) {
  if (!text) {
    spdlog::error("Register json is empty");
    return false;
  }
  try {
    auto doc = parse_json_or_throw<json>(*text);
    std::string name = doc.at("hardwareList").at("Win32_ComputerSystem").at(0).at("DNSHostName");
    if (name.empty()) {
      spdlog::error("Hostname is emtpy {}", name);
      return false;
    }
    return true;
  } catch (const std::exception& ex) {
    spdlog::error("register json corrupt. got {}", ex.what());
    spdlog::error("{}", *text);
    return false;
  }
}

// The fallback covers only a missing or null key. A flag sent as false stays false even where the
// fallback is true.
bool JwtLogin::feature_flag(const json& answer, const std::string& key, bool fallback) {
  auto it = answer.find(key);
  if (it == answer.end() || it->is_null()) return fallback;
  return truthy(*it);
}

// An adopted server time is repeated exactly as received, not advanced, until another one replaces
// it or the next login clears it.
std::string JwtLogin::timestamp_utc_iso(TavoService& service) const {
  auto now = utc_iso(service.clock().now());
  if (server_time_) {
    spdlog::info("Using server time: {}, time on agent: {}", *server_time_, now);
    return *server_time_;
  }
  return now;
}

// Only an answer with the error code timestamp_error changes the time. A value that cannot be
// parsed leaves the one held before in place.
void JwtLogin::adopt_server_time(const json& answer) {
  if (text_of(answer, "error_code") != "timestamp_error") return;
  std::string value = text_of(answer, "serverTimeUtcIsoString");
  if (parse_iso(value)) {
    server_time_ = value;
    spdlog::info("Set Server Time: {}", value);
  } else {
    spdlog::error("unable to parse server time: {} {}", shortened(value), "not an ISO-8601 time");
  }
}

// Made anew for each request, so that an organisation id or host name changed by an earlier step
// is in its configuration. A missing username or password is passed as null and not left out.
std::unique_ptr<net::TavoApiService> JwtLogin::new_client(TavoService& service) const {
  auto connection = options_.read_connection();
  ordered_json config;
  config["serverHost"] = jwt_login_server_;
  config["username"] = connection.username ? json(*connection.username) : json(nullptr);
  config["password"] = connection.password ? json(*connection.password) : json(nullptr);
  config["agent_uuid"] = agent_uuid_;
  config["org_uuid"] = org_uuid_;
  config["host_name"] = host_name();
  config["version"] = service.agent_version();
  config["agent_root_directory"] = options_.agent_root.string();
  return options_.make_client(std::move(config));
}

bool JwtLogin::try_to_login(TavoService& service, bool force) {
  if (!take_slot(service)) {
    spdlog::info("another login is under way and waits to retry, not starting a second one");
    return false;
  }
  SlotRelease release(*this);
  return try_to_login_locked(service, force);
}

// The caller must hold the slot, because the steps read and write the shared login state without a
// further lock.
bool JwtLogin::try_to_login_locked(TavoService& service, bool force) {
  if (!identity()) {
    // None could be stored before (a full disk, a read-only file system); without one no step
    // can succeed.
    load_or_create_identity(service, options_.read_connection().username);
  }
  // Cleared so that neither a clock correction nor a token from an earlier login can pass for a
  // result of this one.
  server_time_.reset();
  jwt_token_.reset();
  std::string step = "nonce";
  bool logged_in = false;
  // The shortest path is nonce, then login, so 3 rounds leave room for one repeat. The path nonce,
  // register, nonce, login takes 4 and fits only a forced login with its 10.
  const int max_steps = force ? 10 : 3;
  for (int n = 1; n <= max_steps; ++n) {
    spdlog::info("Step {}: {}", n, step);
    auto outcome = process_next_step(service, step);
    step = outcome.next_step;
    if (outcome.end_loop) {
      logged_in = outcome.logged_in;
      break;
    }
  }
  // The server can answer "run" to a nonce or register request as well, which ends the loop
  // without a token, so both are checked.
  if (logged_in && jwt_token_) {
    spdlog::info("Login successful, got jwt token");
    service.set_service_state("run");
    auto api = service.api();
    if (api) {
      api->set_bearer_token(*jwt_token_);
      api->set_server_config_value("agent_uuid", agent_uuid_);
      api->set_server_config_value("org_uuid", org_uuid_);
    }
    // Claims that cannot be read become an empty object: the login still counts, with no legacy
    // token and an empty hardware id.
    auto claims = identity::read_jwt_claims(*jwt_token_).value_or(json::object());
    std::string legacy = text_of(claims, "legacyHardwareToken");
    if (api && !legacy.empty()) api->set_token(legacy);
    service.set_jwt_token(*jwt_token_);
    service.set_legacy_token(legacy.empty() ? std::nullopt : std::optional<std::string>(legacy));
    service.set_identity_ids(agent_uuid_, org_uuid_);
    // Error reports name the agent by its hardware id; the legacy token is a credential.
    net::sentry_set_hardware_id(text_of(claims, "hardwareId"));
    service.reset_sleep_progress_try_count();
    return true;
  }
  spdlog::error("Unable to set jwt token, got {}", step);
  service.increase_sleep_progress_try_count();
  return false;
}

// True means that the client holds a token worth using, not always one that lasts
// `minimum_seconds`. With a minimum of 300, a token with 200 seconds left is renewed and one with
// 300 is kept.
bool JwtLogin::check_jwt_expired(TavoService& service, int minimum_seconds) {
  auto api = service.api();
  if (!api) return false;
  // The token is read before its remaining time, so a renewal finished in between still counts
  // as one this caller did not see.
  auto seen = api->jwt_token();
  if (seen && api->get_jwt_remaining_seconds() >= minimum_seconds) {
    spdlog::debug("jwt token is still valid");
    return true;
  }
  if (!take_slot(service)) {
    spdlog::info("another login is under way and waits to retry, or the service stops");
    spdlog::warn("Unable to refresh jwt token, try with old one");
    return false;
  }
  SlotRelease release(*this);
  // A token that another thread got while this one waited is as fresh as a login of this
  // thread's own would be, even when it cannot cover `minimum_seconds` (a long action).
  auto current = api->jwt_token();
  auto remaining = api->get_jwt_remaining_seconds();
  // Example: this thread saw token A with 100 seconds left and needs 600. While it waited, another
  // thread got token B with 500 left; B differs from A, so it is accepted without another login.
  if (current && (current != seen || remaining >= minimum_seconds)) {
    spdlog::debug("jwt token is still valid");
    return true;
  }
  // A token that has run out forces the login and gets the 10 rounds. While some time remains, 3
  // rounds are tried and the old token can still serve after a failure.
  if (!try_to_login_locked(service, remaining <= 0)) {
    spdlog::warn("Unable to refresh jwt token, try with old one");
    return false;
  }
  return true;
}

// Runs one step and turns its answer into whether the loop ends, whether the agent is logged in,
// and which step comes next.
JwtLogin::StepOutcome JwtLogin::process_next_step(TavoService& service, const std::string& step) {
  std::string next = step;
  try {
    // Starts as a success without a next step, so an unknown step name, or a login without a
    // nonce, sends nothing, keeps the step and uses up one round.
    CallResult result{true, std::nullopt, std::nullopt};
    if (step == "register") {
      result = jwt_register_agent(service);
    } else if (step == "nonce") {
      result = update_nonce(service);
    } else if (step == "login") {
      if (nonce_) result = login(service);
    }
    // Taken from a failed call too: a login answered without a token can still name "register",
    // which then runs after the back-off.
    if (result.next_step) next = *result.next_step;
    if (!result.ok) {
      spdlog::warn("{}: got http error: {}, sleep now", step,
                   shortened(result.message.value_or("None"), 200));
      back_off(service, 60);
    }
  } catch (const std::exception& ex) {
    spdlog::error("Error in call_service: {}", ex.what());
    back_off(service, 60);
    // The same step is tried again, and the round counts towards the caller's limit.
    return {false, false, step};
  }

  auto stop_with = [&](const char* line) {
    spdlog::info("{}", line);
    return StepOutcome{true, false, next};
  };
  if (next == "run") return {true, true, next};
  if (next == "stop") {
    spdlog::info("Agent got stop");
    service.stop();
    return {true, false, next};
  }
  if (next == "service_restart") {
    auto outcome = stop_with("Agent got service restart");
    service.agent_restart();
    service.stop();
    return outcome;
  }
  if (next == "service_disable") {
    auto outcome = stop_with("Agent got service disable");
    service.agent_service_disable();
    service.stop();
    return outcome;
  }
  if (next == "uninstall") {
    auto outcome = stop_with("Agent got uninstall");
    delete_last_login_data();
    service.agent_uninstall();
    service.stop();
    return outcome;
  }
  // Both deletions are needed: after the restart no UUID is found, so a new identity is made, and
  // the last-login data belonged to the old one.
  if (next == "recreate_certificate") {
    auto outcome = stop_with("Agent got recreate certificate");
    delete_agent_uuid_and_cert();
    delete_last_login_data();
    service.agent_restart();
    service.stop();
    return outcome;
  }
  if (next == "update_agent") {
    auto outcome = stop_with("Agent got update agent");
    // Returns also when the check failed or no update was needed, and the service is stopped in
    // these cases as well.
    agent_update(service);
    spdlog::critical(
        "Agent update has not worked? Installer should have restarted the agent with new "
        "version. STOP here");
    service.stop();
    return outcome;
  }
  // "wait" and "retry" are orders and not steps, so the step just run is put back. A registration
  // answered with "wait" sleeps with a minimum of 60 seconds and then registers again.
  if (next == "wait") {
    spdlog::info("Agent is waiting for approval");
    back_off(service, 60);
    next = step;
  } else if (next == "retry") {
    spdlog::info("Agent is retrying");
    back_off(service, 10);
    next = step;
  }
  // A back-off above can end because the service stops; this keeps the loop from sending another
  // request then.
  if (!service.isrunning()) {
    spdlog::info("Agent got stop");
    service.stop();
    return {true, false, next};
  }
  return {false, false, next};
}

// The failures found before sending name no next step, so process_next_step backs off and
// registers again, and a connection file replaced meanwhile is picked up by the new read.
JwtLogin::CallResult JwtLogin::jwt_register_agent(TavoService& service) {
  auto id = identity();
  if (!id) return {false, "Register Agent: no agent identity loaded", std::nullopt};
  auto connection = options_.read_connection();
  if (!connection.server_host || !connection.username || !connection.password) {
    std::string text =
        "Register Agent: server config not found or outdated. Please reinstall the TAVO Agent "
        "with a valid connection file.";
    spdlog::error(text);
    return {false, text, std::nullopt};
  }
  if (!connection.join_key || connection.join_key->empty()) {
    std::string text =
        "Register Agent: Outdated connection file tavo_agent_config.ini. Please download a new "
        "connection file from " +
        options_.settings.portal_address;
    spdlog::error(text);
    return {false, text, std::nullopt};
  }
  auto inventory = service.get_register_json();
  // One fetch before the loop and up to three in it make four at most, each repeat after a
  // back-off with a minimum of 300 seconds. A service stop ends the loop early.
  for (int retry = 0; retry < 3 && !validate_register_json(inventory) && service.isrunning();
       ++retry) {
    spdlog::warn("Unable to get register json: Sleep for the next try");
    back_off(service, 300);
    inventory = service.get_register_json();
  }
  // Needed after the loop, which can end with the last inventory unchecked or because the service
  // stops.
  if (!validate_register_json(inventory)) {
    spdlog::critical("Unable to get register json. STOP here");
    service.delete_watchdog_file();
    service.log_error_msg_to_syslog(
        "TAVO Agent is unable to get required data for registration. STOP here");
    return {false, "Unable to get register json. STOP here", std::nullopt};
  }

  ordered_json message;
  message["username"] = *connection.username;
  message["password"] = *connection.password;
  message["agentUuid"] = agent_uuid_;
  message["hostName"] = host_name();
  message["timestampUtcIsoString"] = timestamp_utc_iso(service);
  message["fullInventoryJson"] = *inventory;
  // Both signatures are made over the six fields set so far. What is added below is not covered,
  // so a field that has to be signed belongs above this line.
  auto signature = identity::sign_message(message, id->private_key.get(), id->certificate.get());
  // This second signature is made with the join key from the connection file, not with the agent's
  // own key.
  auto countersignature = identity::sign_message_server_key(message, *connection.join_key);
  if (!signature.ok() || !countersignature.ok()) {
    spdlog::error("Register Agent: Unable to sign message");
    return {false, "Register Agent: Unable to sign message", std::nullopt};
  }
  message["agentPublicKeyBase64"] = signature->public_key_b64;
  message["agentSignatureBase64"] = signature->signature_b64;
  message["agentCertBase64"] = identity::certificate_der_base64(id->certificate.get());
  message["serverSignatureBase64"] = *countersignature;

  auto client = new_client(service);
  auto reply = client->request("POST", net::TAVO_API_JWT_REGISTER,
                               {.json = message, .host = jwt_login_server_});
  if (!reply.ok) {
    std::string text = "Register Agent: " + reply.error.value_or("");
    spdlog::error(text);
    return {false, text, std::nullopt};
  }
  // An unreadable body becomes an empty object, which has no "ok" and so counts as a refused
  // registration.
  auto answer = parse_object(reply.reply->body).value_or(json::object());
  spdlog::debug("register answer {}", reply.reply->body);
  // The server checks the registration's time stamp too, but asks an unregistered agent's nonce
  // for none; without this, an agent whose clock is off could never register.
  adopt_server_time(answer);
  CallResult result;
  // Compared as a value: json::value would throw for an "ok" that is not a boolean.
  auto ok = answer.find("ok");
  result.ok = ok != answer.end() && *ok == true;
  if (answer.contains("next") && !answer["next"].is_null())
    result.message = text_of(answer, "next");
  // A next step that is not a string is ignored, and the agent stays at "register".
  if (answer.contains("next_step") && answer["next_step"].is_string()) {
    result.next_step = answer["next_step"].get<std::string>();
  }
  return result;
}

JwtLogin::CallResult JwtLogin::update_nonce(TavoService& service) {
  auto id = identity();
  if (!id) return {false, "Update Nonce: no agent identity loaded", std::nullopt};
  ordered_json message;
  message["agentUuid"] = agent_uuid_;
  message["timestampUtcIsoString"] = timestamp_utc_iso(service);
  // Only the UUID and the time stamp are signed; the version and the counters of the last login
  // are added afterwards.
  auto signature = identity::sign_message(message, id->private_key.get(), id->certificate.get());
  if (!signature.ok()) return {false, "Update Nonce: unable to sign message", std::nullopt};
  message["agentSignatureBase64"] = signature->signature_b64;
  message["agentVersion"] = service.agent_version();
  if (auto last = load_last_login_data()) {
    message["lastJwtLoginTimestamp"] = (*last)["lastJwtLoginTimestamp"];
    message["jwtLoginCount"] = (*last)["jwtLoginCount"];
    std::string stored_org = text_of(*last, "orgUuid");
    // The stored id can be newer than the certificate's, because login() takes it from the token
    // and saves it. It has to be adopted before new_client, which copies org_uuid_ into the
    // request's configuration.
    if (!stored_org.empty() && stored_org != org_uuid_) {
      spdlog::info("Updating orgUuid from {} to {}", org_uuid_, stored_org);
      org_uuid_ = stored_org;
    }
  }
  auto client = new_client(service);
  auto reply = client->request("POST", net::TAVO_API_JWT_NONCE,
                               {.json = message, .host = jwt_login_server_});
  if (!reply.ok) {
    std::string text = reply.error.value_or("");
    spdlog::error("Update Nonce: {}", text);
    if (client->ssl_error()) service.set_ssl_error(true);
    return {false, text, std::nullopt};
  }
  auto answer = parse_object(reply.reply->body);
  if (!answer) return {false, "Update Nonce: unreadable answer", std::nullopt};
  spdlog::debug("nonce answer {}", reply.reply->body);
  // Kept whole, because login() takes the salt and the login count from it. An error or an
  // unreadable answer returns earlier and leaves the previous nonce in place.
  nonce_ = *answer;
  adopt_server_time(*answer);
  // Without a next step from the server the agent stays at "nonce" and asks again, so it is the
  // answer that leads on to "login".
  CallResult result{true, std::nullopt, std::nullopt};
  if (answer->contains("next_step") && (*answer)["next_step"].is_string()) {
    result.next_step = (*answer)["next_step"].get<std::string>();
  }
  return result;
}

JwtLogin::CallResult JwtLogin::login(TavoService& service) {
  auto id = identity();
  if (!id || !nonce_) return {false, "Error Login: no nonce", std::nullopt};
  ordered_json message;
  message["agentUuid"] = agent_uuid_;
  // A value missing from the nonce answer is sent as null, so the signed message has the same four
  // keys in each login.
  message["jwtLoginCount"] =
      nonce_->contains("jwtLoginCount") ? (*nonce_)["jwtLoginCount"] : json();
  message["jwtSalt"] = nonce_->contains("jwtSalt") ? (*nonce_)["jwtSalt"] : json();
  message["timestampUtcIsoString"] = timestamp_utc_iso(service);
  auto signature = identity::sign_message(message, id->private_key.get(), id->certificate.get());
  if (!signature.ok()) return {false, "Error Login: unable to sign message", std::nullopt};
  message["agentSignatureBase64"] = signature->signature_b64;
  message["serviceStartup"] = service.service_startup();
  auto uptime = platform::read_system_info().uptime_seconds;
  // The start time is now minus the uptime: 3600 seconds at 12:00 give 11:00. An uptime of zero or
  // less counts as unknown and is sent as null.
  message["computerStartupTimestamp"] =
      uptime > 0 ? json(local_iso_with_offset(service.clock().now() - Seconds(uptime))) : json();
  message["agentStartupTimestamp"] = utc_iso(service.agent_startup_timestamp());
  message["agentVersion"] = service.agent_version();

  auto client = new_client(service);
  auto reply = client->request("POST", net::TAVO_API_JWT_LOGIN,
                               {.json = message, .host = jwt_login_server_});
  if (!reply.ok) {
    std::string text = "Error Login: " + reply.error.value_or("");
    spdlog::error(text);
    if (client->ssl_error()) service.set_ssl_error(true);
    return {false, text, std::nullopt};
  }
  auto answer = parse_object(reply.reply->body);
  const std::string* header = reply.reply->headers.find("Authorization");
  // The token comes in this header and not in the body. A reply without it is a failed login, but
  // its body may still say what to do next.
  if (!header) {
    spdlog::error("Error Login: No Authorization header found");
    CallResult result{false, "Error Login: No Authorization header found", std::nullopt};
    if (!answer) {
      spdlog::error("Error Login: unable to parse response json {}", "not a JSON object");
    } else if (answer->contains("next_step") && (*answer)["next_step"].is_string()) {
      result.next_step = (*answer)["next_step"].get<std::string>();
      spdlog::info("set Next Step: {}", *result.next_step);
    }
    return result;
  }
  // "Bearer abc" splits into the scheme and the token abc. A header of one word leaves the token
  // empty and is refused below.
  std::istringstream words(*header);
  std::string scheme, token;
  words >> scheme >> token;
  auto claims = token.empty() ? std::nullopt : identity::read_jwt_claims(token);
  if (!claims) {
    spdlog::error("Error decoding token: {}", "unreadable token");
    return {false, "Error decoding token", std::nullopt};
  }
  auto exp = claims->find("exp");
  if (exp == claims->end() || !exp->is_number()) {
    spdlog::error("Error decoding token: No exp field found");
    return {false, "Error decoding token: No exp field found", std::nullopt};
  }
  auto expiry = epoch_time(*exp);
  if (!expiry.ok()) {
    spdlog::error("Error decoding token: exp {}", expiry.message());
    return {false, "Error decoding token: exp " + expiry.message(), std::nullopt};
  }
  WallTime expires = *expiry;
  // Measured by the agent's clock, and a token that expires at this very moment is already
  // refused.
  if (expires <= service.clock().now()) {
    spdlog::error("Error decoding token: Token is expired");
    return {false, "Error decoding token: Token is expired", std::nullopt};
  }
  spdlog::info("Token is valid till {} UTC", utc_iso(expires).substr(0, 19));
  spdlog::info("hardwareId {}", shortened(text_of(*claims, "hardwareId")));
  // Only a text names an organisation; text_of would turn a number into one.
  if (auto org = claims->find("orgUUID");
      org != claims->end() && org->is_string() && !org->get_ref<const std::string&>().empty()) {
    org_uuid_ = org->get<std::string>();
    if (auto api = service.api()) api->set_server_config_value("org_uuid", org_uuid_);
  }
  // The token has passed its checks, so an unreadable body does not fail the login: nothing is
  // stored and the features take their defaults.
  auto body = answer.value_or(json::object());
  // Has to follow the change of org_uuid_ above, so that the file holds the new id for
  // update_nonce to read back.
  store_login_data(service, body);
  // Set only after the checks that can refuse the token, since try_to_login_locked takes its
  // presence as proof of a login.
  jwt_token_ = token;
  // The request above carried the earlier value, so the first successful login reports the start
  // and later ones do not.
  service.set_service_startup(false);
  // For a feature the server does not mention, monitoring is off while the websocket and logon
  // events are on.
  bool monitoring = feature_flag(body, "hasMonitoring", false);
  bool websocket = feature_flag(body, "hasWebsocket", true);
  bool logon_event = feature_flag(body, "hasLogonEvent", true);
  service.set_background_flags(websocket, logon_event, monitoring);
  spdlog::info("features: monitoring={}, websocket={}, logon_event={}", py_bool(monitoring),
               py_bool(websocket), py_bool(logon_event));
  // The agent sets this step itself, so a next step in the body of a successful login is not
  // followed.
  return {true, std::nullopt, "run"};
}

// No value means that the body is not a JSON object. A result without a record means that no
// update is required or, with update_required set, that the URL or the checksum is missing.
std::optional<AgentUpdateAnswer> read_agent_update_answer(std::string_view body) {
  auto answer = parse_object(body);
  if (!answer) return std::nullopt;
  AgentUpdateAnswer read;
  read.update_required = JwtLogin::feature_flag(*answer, "updateRequired", false);
  read.latest_version = text_of(*answer, "latestVersion");
  if (!read.update_required) return read;
  std::string url = text_of(*answer, "downloadUrl");
  std::string checksum = text_of(*answer, "checksum");
  if (url.empty() || checksum.empty()) return read;
  // Laid out with the argument names the platform update functions are given: arg1 is the URL,
  // arg2 the checksum and arg3 the installer parameters, which may be empty.
  nlohmann::ordered_json record = {{"arg1", std::move(url)},
                                   {"arg2", std::move(checksum)},
                                   {"arg3", text_of(*answer, "installerParams")}};
  // A deployment with an installer key needs the installer's detached signature as well.
  if (auto sig = answer->find("pgpSignature"); sig != answer->end() && sig->is_string()) {
    record["pgp_signature"] = sig->get<std::string>();
  }
  read.record = std::move(record);
  return read;
}

// Each problem found before the installer is started is only logged; the caller stops the service
// whenever this returns.
void JwtLogin::agent_update(TavoService& service) {
  spdlog::info("Checking for TAVO agent updates");
  auto info = platform::read_system_info();
  auto client = new_client(service);
  ordered_json extra = {{"os", info.system}, {"osversion", info.release}, {"arch", info.machine}};
  auto reply = client->request("GET", net::TAVO_API_AGENT_LATEST_VERSION,
                               {.host = jwt_login_server_, .data_for_url_expand = extra});
  if (!reply.ok) {
    spdlog::error("Unable to check for agent updates: {}", reply.error.value_or(""));
    return;
  }
  auto answer = read_agent_update_answer(reply.reply->body);
  if (!answer) {
    spdlog::error("Unable to parse latest version response: {}", "not a JSON object");
    return;
  }
  if (!answer->update_required) {
    spdlog::info("Agent is up to date (current: {}, latest: {})", service.agent_version(),
                 answer->latest_version);
    return;
  }
  if (!answer->record) {
    spdlog::warn("Update available but missing download_url or checksum in response");
    return;
  }
  nlohmann::ordered_json& record = *answer->record;
  spdlog::info("Update available: {} -> {}", service.agent_version(), answer->latest_version);
  // The reference to a string cannot fail here, because a record is only made with a text,
  // non-empty URL.
  spdlog::info("Download URL: {}", record["arg1"].get_ref<const std::string&>());
  auto directory = options_.agent_root / "work" / "1";
  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  spdlog::info("directory {} created for agent update process", directory.string());
  // The service's client once a login of this process has given it the identity and a token;
  // before that (an update ordered at the first login) the enrolment client.
  auto service_api = service.api();
  net::TavoApiService& api = service_api && service_api->jwt_token() ? *service_api : *client;
  actions::UpdateEnvironment env =
      options_.update_environment ? options_.update_environment(api)
                                  : actions::default_update_environment(api, options_.agent_root);
  // Set after the environment is made, so it also replaces the directory of an injected one.
  env.work_directory = directory;
  switch (platform::kOsFamily) {
    case platform::OsFamily::kLinux:
      actions::process_linux_service_update(api, record, options_.agent_root, env);
      break;
    case platform::OsFamily::kMacos:
      actions::process_mac_os_service_update(api, record, options_.agent_root, env);
      break;
    default:
      spdlog::info("Agent update not implemented for {}", info.system);
  }
}

// Takes no login slot, so payloads can be decrypted while a login is sleeping before a retry.
// Without an identity there is no key, and the result is empty.
std::optional<std::string> JwtLogin::decrypt_payload(const nlohmann::json& payload) {
  // A snapshot: a login that replaces the identity meanwhile does not pull it away from here.
  auto id = identity();
  if (!id) return std::nullopt;
  return identity::decrypt(payload, id->private_key.get());
}

}  // namespace tavo::core
