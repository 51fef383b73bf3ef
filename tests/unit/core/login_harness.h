// A service in virtual time around a real JwtLogin: its identity in a temporary agent root, its
// requests answered by a fake of the enrolment endpoints. Shared by the login tests.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/encoding.h"
#include "core/login.h"
#include "core/service_fakes.h"
#include "core/tavo_service.h"
#include "support/api_test_support.h"

namespace tavo::core::login_fixture {

using namespace std::chrono_literals;
using json = nlohmann::json;
using net::HttpErrorKind;
using net::HttpRequest;
using net::HttpResult;
using testing::NoCertStore;
using testing::NoChildren;
using testing::signer;

// A refused port: nothing is ever sent.
inline constexpr char kServerHost[] = "https://127.0.0.1:9";
// Host and port of kServerHost without the scheme. The connection's domain and the token's "aud"
// claim both use it, so the two must stay equal.
inline constexpr char kAudience[] = "127.0.0.1:9";
inline constexpr char kHostName[] = "host-a";
inline constexpr char kOrg[] = "11111111-2222-3333-4444-555555555555";
// Differs from kOrg, the organisation in the connection, so a test can tell whether the token's
// organisation was adopted.
inline constexpr char kTokenOrg[] = "99999999-8888-7777-6666-555555555555";
inline constexpr char kRegisterJson[] =
    R"({"version":"v2","hardwareList":{"Win32_ComputerSystem":[{"DNSHostName":"host-a"}]}})";

// Makes a fresh P-256 private key as hex of its DER form. Because `der` starts as null,
// i2d_PrivateKey allocates the buffer, which has to be released with OPENSSL_free after its bytes
// were copied.
inline std::string new_join_key_hex() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  unsigned char* der = nullptr;
  int len = i2d_PrivateKey(key, &der);
  std::string hex = hex_encode(std::string(reinterpret_cast<char*>(der), static_cast<size_t>(len)));
  OPENSSL_free(der);
  EVP_PKEY_free(key);
  return hex;
}

// Reads one subject field of a PEM certificate. A missing file, an unreadable certificate and an
// absent field all give an empty string; the buffer cuts a value after 255 characters.
inline std::string subject_entry(const std::filesystem::path& pem, int nid) {
  FILE* f = std::fopen(pem.c_str(), "r");
  if (!f) return "";
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!cert) return "";
  char buf[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), nid, buf, sizeof buf);
  X509_free(cert);
  return buf;
}

// One scripted answer; the defaults are a signed status 200 with an empty JSON object. Tests fill
// it with designated initializers, which must follow the order of declaration, so moving a field
// can break them.
struct Reply {
  long status = 200;
  json body = json::object();
  std::optional<std::string> raw;  // a body that is not JSON; wins over `body`
  std::optional<std::string> authorization;
  bool sign = true;
  // Anything but kNone makes the request fail without a response, and the other fields are then
  // ignored.
  HttpErrorKind error = HttpErrorKind::kNone;
};

// The enrolment endpoints of the agent API. Each endpoint answers from its queue and, once that
// is empty, the way the real server answers a known, approved agent.
class FakeServer {
 public:
  explicit FakeServer(FakeClock& clock) : clock_(clock) {}

  // Queued replies are used once, in the order pushed, and come before a reply set with always().
  void push(const std::string& endpoint, Reply reply) {
    std::lock_guard lock(mu_);
    queue_[endpoint].push_back(std::move(reply));
  }
  // Every later request to `endpoint` gets this answer.
  void always(const std::string& endpoint, Reply reply) {
    std::lock_guard lock(mu_);
    always_[endpoint] = std::move(reply);
  }

  // Records the request first, then runs the hook, then picks the reply. A request that ends in an
  // error is therefore counted too, and a reply the hook pushes can still answer the request that
  // triggered it.
  HttpResult answer(const HttpRequest& request) {
    std::string endpoint = endpoint_of(request.url);
    {
      std::lock_guard lock(mu_);
      // Parsing without exceptions records a malformed body as a discarded value; a request
      // without a body is recorded as null.
      calls_.push_back({endpoint, request.url,
                        request.body ? json::parse(*request.body, nullptr, false) : json()});
    }
    // Called without holding mu_, so a hook may block or call count() while other threads go on
    // sending requests. Holding the lock here would stall them all.
    if (on_request) on_request(endpoint);
    Reply reply = next(endpoint);
    if (reply.error != HttpErrorKind::kNone) {
      return test_support::error_result(reply.error, "Connection refused");
    }
    std::string text = reply.raw ? *reply.raw : reply.body.dump();
    net::HttpResponse response;
    if (reply.sign) {
      response = signer().reply(reply.status, text);
    } else {
      response.status = reply.status;
      response.body = text;
    }
    if (reply.authorization) response.headers.add("Authorization", *reply.authorization);
    return test_support::ok_result(std::move(response));
  }

  // Claims dated by the virtual clock. A negative lifetime gives a token that has already run out:
  // with -10s, "exp" lies ten seconds before now.
  json claims(Seconds lifetime) const {
    auto now = std::chrono::duration_cast<Seconds>(clock_.now().time_since_epoch());
    return {{"aud", {kAudience, "tavo-agent-api"}},
            {"iat", now.count()},
            {"exp", (now + lifetime).count()},
            {"orgUUID", kTokenOrg},
            {"hardwareId", 7},
            {"legacyHardwareToken", "legacy-7"}};
  }
  std::string bearer(const json& claims) const {
    return "Bearer " + test_support::make_jwt(claims);
  }

  int count(const std::string& endpoint) const {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count_if(calls_.begin(), calls_.end(),
                                          [&](const Call& c) { return c.endpoint == endpoint; }));
  }
  std::vector<std::string> endpoints() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> names;
    for (const auto& c : calls_) names.push_back(c.endpoint);
    return names;
  }
  std::vector<json> bodies(const std::string& endpoint) const {
    std::lock_guard lock(mu_);
    std::vector<json> out;
    for (const auto& c : calls_) {
      if (c.endpoint == endpoint) out.push_back(c.body);
    }
    return out;
  }
  std::vector<std::string> urls(const std::string& endpoint) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& c : calls_) {
      if (c.endpoint == endpoint) out.push_back(c.url);
    }
    return out;
  }

  // Read without a lock, so set it before starting threads that send requests.
  std::function<void(const std::string& endpoint)> on_request;
  Seconds token_lifetime = 3600s;

 private:
  struct Call {
    std::string endpoint;
    std::string url;
    json body;
  };

  // Takes the part between "/auth/" and the query: ".../auth/jwt_nonce?hostname=a" gives
  // "jwt_nonce". With no '?', find returns npos and the huge length lets substr run to the end. A
  // URL without "/auth/" is returned whole.
  static std::string endpoint_of(const std::string& url) {
    auto begin = url.find("/auth/");
    if (begin == std::string::npos) return url;
    begin += 6;
    return url.substr(begin, url.find('?', begin) - begin);
  }

  // Picks the queued reply first, then the standing one, then a default that leads an agent from
  // register over nonce to login and run.
  Reply next(const std::string& endpoint) {
    std::lock_guard lock(mu_);
    if (auto& q = queue_[endpoint]; !q.empty()) {
      Reply r = q.front();
      q.pop_front();
      return r;
    }
    if (auto it = always_.find(endpoint); it != always_.end()) return it->second;
    Reply r;
    if (endpoint == "register") {
      r.body = {{"ok", true}, {"next", "registered"}, {"next_step", "nonce"}};
    } else if (endpoint == "jwt_nonce") {
      // Announces the count the coming login will have without raising it; that happens in the
      // jwt_login default. A first nonce and the login after it thus both say 1.
      r.body = {{"ok", true},
                {"next_step", "login"},
                {"jwtSalt", "salt"},
                {"jwtLoginCount", login_count_ + 1}};
    } else if (endpoint == "jwt_login") {
      // Counts default logins alone: a login answered from the queue leaves the number as it was.
      ++login_count_;
      r.body = {{"ok", true},
                {"next_step", "run"},
                {"lastJwtLoginTimestamp", "2024-01-02T03:04:05.000000+00:00"},
                {"jwtLoginCount", login_count_}};
      // The token is made at the moment of the login, so a renewal after the clock has moved gets
      // a later expiry and differs from the old one.
      r.authorization = bearer(claims(token_lifetime));
    } else if (endpoint == "latest_version") {
      r.body = {{"updateRequired", false}, {"latestVersion", "1.0.0.0"}};
    } else {
      r.status = 404;
    }
    return r;
  }

  FakeClock& clock_;
  mutable std::mutex mu_;
  std::map<std::string, std::deque<Reply>> queue_;
  std::map<std::string, Reply> always_;
  std::vector<Call> calls_;
  int login_count_ = 0;
};

// Records the restart, uninstall and disable requests in the order they come and reports success,
// so no test touches the machine. The inventory text is a plain field that a test may replace.
class HookedService : public TavoService {
 public:
  using TavoService::TavoService;
  std::optional<std::string> get_register_json() override {
    ++register_json_calls;
    return register_json;
  }
  bool agent_restart() override {
    hooks.push_back("restart");
    return true;
  }
  bool agent_uninstall() override {
    hooks.push_back("uninstall");
    return true;
  }
  bool agent_service_disable() override {
    hooks.push_back("disable");
    return true;
  }

  std::optional<std::string> register_json = kRegisterJson;
  int register_json_calls = 0;
  std::vector<std::string> hooks;
};

// Stops the service from within its first poll, which ends the main loop and lets start() return
// to the test.
class StopAtFirstPoll : public JobScheduler {
 public:
  int call_server_for_next_job(TavoService& service) override {
    service.stop();
    return 60;
  }
  void kill_running_actions() override {}
};

// Writes no watchdog file and counts the requests to delete it.
class CountingWatchdog : public Watchdog {
 public:
  void update_watchdog_file(const std::string&, std::optional<int>) override {}
  void delete_watchdog_file() override { ++deletes; }
  int deletes = 0;
};

// A service in virtual time around a real JwtLogin, whose identity lives in a temporary agent
// root and whose requests go to a FakeServer.
struct Harness {
  // The order of the members matters: `server` refers to `clock`, and the callback in `transport`
  // reaches `server`. Members are destroyed in reverse, so `service` goes before the things it
  // uses.
  test_support::TrustedKeyScope trust{signer()};
  test_support::TempDir root;
  FakeClock clock;
  FakeServer server{clock};
  std::shared_ptr<test_support::FakeTransport> transport =
      std::make_shared<test_support::FakeTransport>(
          [this](const HttpRequest& r) { return server.answer(r); });
  config::ConnectionConfigWithKey connection;
  JwtLoginOptions options;
  // This pointer and `watchdog` do not own anything; the service does, and they are valid as long
  // as it lives.
  JwtLogin* login = nullptr;
  CountingWatchdog* watchdog = nullptr;
  std::unique_ptr<HookedService> service;

  // Fills in the options, lets `tweak` change them, and only then builds the JwtLogin. The
  // callbacks capture `this`, so a Harness must stay where it was constructed.
  explicit Harness(std::function<void(JwtLoginOptions&)> tweak = nullptr) {
    connection.server_host = kServerHost;
    connection.username = kOrg;
    connection.password = "org-password";
    connection.domain = kAudience;
    connection.join_key = new_join_key_hex();

    options.agent_root = root.path();
    options.settings = config::default_deployment_settings();
    options.settings.machine_guid_salt = "Salt1234567890";
    options.settings.private_key_password_prefix = "PrefixPrefixPrefix12";
    options.settings.portal_address = "portal.example.test";
    // Returns the connection as it is at the time of the call, so a test can still alter
    // `connection` after construction.
    options.read_connection = [this] { return connection; };
    options.host_name = [] { return std::string(kHostName); };
    // This client and the service's own one below share the fake transport and the virtual clock,
    // so the requests of both land in the same call list.
    options.make_client = [this](nlohmann::ordered_json config) {
      return std::make_unique<net::TavoApiService>(
          std::move(config), nlohmann::ordered_json::object(),
          net::ApiServiceEnvironment{.transport = transport, .clock = &clock});
    };
    if (tweak) tweak(options);

    ServiceParts parts;
    parts.clock = &clock;
    parts.agent_root = root.path();
    parts.create_api_service = [this] {
      nlohmann::ordered_json config = {{"serverHost", kServerHost}, {"domain", kAudience}};
      return std::make_shared<net::TavoApiService>(
          config, nlohmann::ordered_json::object(),
          net::ApiServiceEnvironment{.transport = transport, .clock = &clock});
    };
    auto l = std::make_unique<JwtLogin>(options);
    // Taken before the move, which leaves `l` empty.
    login = l.get();
    parts.login = std::move(l);
    parts.jobs = std::make_unique<StopAtFirstPoll>();
    auto w = std::make_unique<CountingWatchdog>();
    watchdog = w.get();
    parts.watchdog = std::move(w);
    parts.cert_store = std::make_unique<NoCertStore>();
    parts.background = std::make_unique<NoChildren>();
    service = std::make_unique<HookedService>(std::move(parts));
  }

  std::filesystem::path certs(const char* name) const { return root / "certs" / name; }

  // The whole start-up up to the first poll: identity, login loop, one main-loop pass.
  void run_until_first_poll() {
    // Calling run() first makes start() enter the main loop; ready() leaves it out and so gets a
    // started service that has sent no request yet.
    service->run();
    service->start();
  }

  // Holds a fresh identity, and a nonce answer when `with_nonce`, ready for single steps.
  void ready(bool with_nonce = false) {
    service->start();
    login->init_jwt_data(*service);
    // A login step needs the salt from a nonce answer. This request also uses up a queued nonce
    // reply, so push those after ready().
    if (with_nonce) login->process_next_step(*service, "nonce");
    // Tests compare the whole list of sleeps, so those of the preparation must not show.
    clock.clear_sleeps();
  }

  // The count 41 and the 2023 time differ from what the fake server hands out, so seeing them in a
  // request proves they came from this file.
  void write_last_login(const std::string& agent_uuid, const std::string& org = kOrg) {
    test_support::write_file(certs(kLastLoginFile),
                             json{{"lastJwtLoginTimestamp", "2023-05-06T07:08:09.000000+00:00"},
                                  {"jwtLoginCount", 41},
                                  {"agentUuid", agent_uuid},
                                  {"orgUuid", org},
                                  {"agentVersion", "1.0.0.0"},
                                  {"jwt_login_server", kServerHost}}
                                 .dump(4));
  }
};

}  // namespace tavo::core::login_fixture
