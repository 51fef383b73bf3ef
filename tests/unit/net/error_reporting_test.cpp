#include "net/error_reporting.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "common/json_parse.h"
#include "common/thread_name.h"
#include "support/test_util.h"

namespace tavo::net {
namespace {

using nlohmann::json;

class RecordingTransport final : public EventTransport {
 public:
  explicit RecordingTransport(std::vector<json>* sink) : sink_(sink) {}
  void send(json event) override { sink_->push_back(std::move(event)); }

 private:
  std::vector<json>* sink_;
};

class ReporterSlot : public ::testing::Test {
 protected:
  void TearDown() override { set_error_reporter(nullptr); }
};

TEST(ErrorReportingClient, EventsCarryScopeAndSkipOutputThreads) {
  std::vector<json> sent;
  FakeClock clock;
  ErrorReportingClient client("2.4.2.89", std::make_unique<RecordingTransport>(&sent), clock);
  client.set_tag("agent_version", "2.4.2.89");
  client.set_user("hw-1234");
  client.add_breadcrumb({"action", "execute", {{"jobId", 7}, {"apiToken", "abc"}}, "info"});
  std::thread([&] {
    set_thread_name("JobHandler-3");
    client.capture_message("first");
  }).join();
  for (const char* name : {"send_stdout", "stdout_reader", "stderr_reader"}) {
    std::thread([&] {
      set_thread_name(name);
      client.capture_message("dropped");
      client.capture_exception(std::runtime_error("dropped"));
    }).join();
  }
  client.capture_exception(std::runtime_error("boom"));

  ASSERT_EQ(sent.size(), 2u);
  const json& message = sent[0];
  EXPECT_EQ(message["message"]["formatted"], "first");
  EXPECT_EQ(message["release"], "2.4.2.89");
  EXPECT_EQ(message["level"], "info");
  EXPECT_EQ(message["tags"],
            (json{{"agent_version", "2.4.2.89"}, {"thread_name", "JobHandler-3"}}));
  EXPECT_EQ(message["user"], (json{{"id", "hw-1234"}}));
  EXPECT_EQ(message["event_id"].get<std::string>().size(), 32u);
  EXPECT_FALSE(message["threads"]["values"][0]["stacktrace"]["frames"].empty());
  const json& crumb = message["breadcrumbs"]["values"][0];
  EXPECT_EQ(crumb["category"], "action");
  EXPECT_EQ(crumb["data"], (json{{"jobId", 7}, {"apiToken", "********"}}));
  EXPECT_DOUBLE_EQ(crumb["timestamp"].get<double>(),
                   std::chrono::duration<double>(clock.now().time_since_epoch()).count());

  const json& exception = sent[1]["exception"]["values"][0];
  EXPECT_EQ(exception["value"], "boom");
  EXPECT_EQ(sent[1]["level"], "error");
  EXPECT_NE(sent[1]["event_id"], message["event_id"]);
}

TEST(ErrorReportingClient, KeepsOnlyTheLatestBreadcrumbs) {
  std::vector<json> sent;
  ErrorReportingClient client("v", std::make_unique<RecordingTransport>(&sent));
  for (int i = 0; i < 150; ++i) client.add_breadcrumb({"log", std::to_string(i)});
  client.capture_message("m");
  const json& crumbs = sent.at(0)["breadcrumbs"]["values"];
  ASSERT_EQ(crumbs.size(), ErrorReportingClient::kMaxBreadcrumbs);
  EXPECT_EQ(crumbs.front()["message"], "50");
  EXPECT_EQ(crumbs.back()["message"], "149");
}

TEST(ActionBreadcrumb, EncryptedActionCarriesOnlyIdentifyingFields) {
  json action = {{"jobId", 1},
                 {"jobTaskId", 2},
                 {"jobTaskHardwareId", 3},
                 {"actionId", 4},
                 {"stackPosition", 0},
                 {"command", "execute"},
                 {"actor", "system"},
                 {"commandLine", "secret stuff"},
                 {"disable_logging", true}};
  EXPECT_EQ(action_breadcrumb_data(action), (json{{"jobId", 1},
                                                  {"jobTaskId", 2},
                                                  {"jobTaskHardwareId", 3},
                                                  {"actionId", 4},
                                                  {"stackPosition", 0},
                                                  {"command", "execute"}}));
  action["disable_logging"] = false;
  EXPECT_EQ(action_breadcrumb_data(action)["commandLine"], "secret stuff");
}

TEST(ActionBreadcrumb, SecretLookingFieldsAreMaskedAtAnyDepth) {
  json action = {{"command", "create_user"},
                 {"Password", "hunter2"},
                 {"parameters",
                  {{"authenticationHeader", "Basic eA=="},
                   {"accessToken", "t"},
                   {"apiKey", "k"},
                   {"clientSecret", "s"},
                   {"users", {{{"name", "bob"}, {"new_password", "x"}}}},
                   {"optionalKey", nullptr}}},
                 {"script", std::string(5000, 'a')}};
  json masked = action_breadcrumb_data(action);
  EXPECT_EQ(masked["command"], "create_user");
  EXPECT_EQ(masked["Password"], "********");
  EXPECT_EQ(masked["parameters"]["authenticationHeader"], "********");
  EXPECT_EQ(masked["parameters"]["accessToken"], "********");
  EXPECT_EQ(masked["parameters"]["apiKey"], "********");
  EXPECT_EQ(masked["parameters"]["clientSecret"], "********");
  EXPECT_EQ(masked["parameters"]["users"][0],
            (json{{"name", "bob"}, {"new_password", "********"}}));
  EXPECT_TRUE(masked["parameters"]["optionalKey"].is_null());
  EXPECT_LT(masked["script"].get<std::string>().size(), 1100u);
  EXPECT_EQ(masked.dump().find("hunter2"), std::string::npos);
}

TEST(ActionBreadcrumb, RequestHeadersAndUrlCredentialsAreMasked) {
  json source = {{"url", "https://files.example.com/a.bin"},
                 {"extend_headers", {{"Authorization", "Bearer tok-1"}, {"X-Trace", "7"}}},
                 {"proxies", {{"https", "http://pu:proxy-pw@proxy.example.com:3128"}}},
                 {"contact", "ops@example.com"}};
  json masked = mask_secrets(source);
  EXPECT_EQ(masked["extend_headers"]["Authorization"], "********");
  EXPECT_EQ(masked["extend_headers"]["X-Trace"], "7");
  EXPECT_EQ(masked["proxies"]["https"], "http://***@proxy.example.com:3128");
  EXPECT_EQ(masked["url"], "https://files.example.com/a.bin");
  EXPECT_EQ(masked["contact"], "ops@example.com");  // no URL: nothing to mask
}

TEST(ActionBreadcrumb, ValuesDeeperThanTheWalkLimitAreMaskedWhole) {
  // Built in a loop, 50,000 levels deep, with a secret at the bottom.
  json deep = {{"note", "hunter2"}};
  for (int i = 0; i < 50000; ++i) deep = json::array({std::move(deep)});
  json masked = mask_secrets({{"command", "x"}, {"parameters", std::move(deep)}});
  EXPECT_EQ(masked["command"], "x");
  const json* level = &masked["parameters"];
  int depth = 1;  // the record itself
  while (level->is_array()) {
    level = &level->at(0);
    ++depth;
  }
  EXPECT_EQ(depth, kMaxJsonWalkDepth);
  EXPECT_EQ(*level, "********");

  // Up to the limit nothing changes.
  json shallow = {{"note", "kept"}};
  for (int i = 1; i < kMaxJsonWalkDepth; ++i) shallow = json::array({std::move(shallow)});
  EXPECT_EQ(mask_secrets(shallow), shallow);
}

TEST_F(ReporterSlot, SentryHelpersUseTheInstalledReporterAndSwallowFailures) {
  sentry_capture_message("nobody listens");  // no reporter: nothing happens
  auto fake = std::make_shared<FakeErrorReporter>();
  set_error_reporter(fake);
  sentry_set_hardware_token("hw-42");
  sentry_set_server("https://api.example.com");
  sentry_set_action_config({{"actor", "system"},
                            {"command", "reboot"},
                            {"jobId", 9},
                            {"token", "t0k"},
                            {"disable_logging", false}});
  sentry_capture_message("hello");
  EXPECT_EQ(fake->user, "hw-42");
  EXPECT_EQ(fake->tags, (std::map<std::string, std::string>{{"server", "https://api.example.com"},
                                                            {"actor", "system"},
                                                            {"command", "reboot"}}));
  ASSERT_EQ(fake->breadcrumbs.size(), 1u);
  EXPECT_EQ(fake->breadcrumbs[0].category, "action");
  EXPECT_EQ(fake->breadcrumbs[0].data["token"], "********");
  EXPECT_EQ(fake->messages, std::vector<std::string>{"hello"});

  test_support::CapturedLog log;
  sentry_set_action_config({{"command", "reboot"}});  // no actor
  sentry_set_action_config("not a record");
  EXPECT_TRUE(log.contains("error Unable to sentry_set_action_config"));
}

TEST_F(ReporterSlot, InitSentryFollowsTheNinetyDayRuleAndSettings) {
  test_support::TempDir root;
  FakeClock clock(std::chrono::system_clock::now());
  config::DeploymentSettings settings;
  settings.error_reporting_endpoint = "http://127.0.0.1:9/api/1/store/";
  settings.error_reporting_key = "public-key";
  std::vector<json> sent;
  int transports = 0;
  TransportFactory factory = [&](const config::DeploymentSettings& s,
                                 const std::filesystem::path&) {
    ++transports;
    EXPECT_EQ(s.error_reporting_key, "public-key");
    return std::make_unique<RecordingTransport>(&sent);
  };
  SentryContext context{root.path(), "2.4.2.89", "org-uuid", "https://api.example.com",
                        "ws.example.com"};

  test_support::write_file(root / "version.txt", "2.4.2.89");
  auto age_file = [&](std::chrono::hours age) {
    auto when = std::chrono::file_clock::from_sys(
        std::chrono::time_point_cast<std::chrono::file_clock::duration>(clock.now() - age));
    std::filesystem::last_write_time(root / "version.txt", when);
  };
  {
    age_file(std::chrono::hours(90 * 24 + 12));
    test_support::CapturedLog log;
    EXPECT_FALSE(init_sentry(context, settings, clock, factory));
    EXPECT_TRUE(log.contains("info version.txt is 90.50 days old")) << log.text();
    EXPECT_EQ(error_reporter(), nullptr);
  }
  age_file(std::chrono::hours(89 * 24));
  config::DeploymentSettings unset = settings;
  unset.error_reporting_key.clear();
  EXPECT_FALSE(init_sentry(context, unset, clock, factory));
  EXPECT_FALSE(init_sentry(context, config::DeploymentSettings{}, clock, factory));
  EXPECT_EQ(transports, 0);  // no client, so nothing could reach the network
  EXPECT_EQ(error_reporter(), nullptr);

  ASSERT_TRUE(init_sentry(context, settings, clock, factory));
  sentry_capture_message("started");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["tags"]["org_username"], "org-uuid");
  EXPECT_EQ(sent[0]["tags"]["agent_server"], "https://api.example.com");
  EXPECT_EQ(sent[0]["tags"]["ws_server"], "ws.example.com");
  EXPECT_EQ(sent[0]["tags"]["agent_version"], "2.4.2.89");

  std::filesystem::remove(root / "version.txt");  // no file: reporting starts
  EXPECT_TRUE(init_sentry(context, settings, clock, factory));
}

TEST_F(ReporterSlot, InitSentryFailureIsLoggedAndIgnored) {
  test_support::TempDir root;
  config::DeploymentSettings settings;
  settings.error_reporting_endpoint = "http://127.0.0.1:9/";
  settings.error_reporting_key = "k";
  test_support::CapturedLog log;
  EXPECT_FALSE(init_sentry({root.path()}, settings, real_clock(),
                           [](const config::DeploymentSettings&,
                              const std::filesystem::path&) -> std::unique_ptr<EventTransport> {
                             throw std::runtime_error("no transport");
                           }));
  EXPECT_TRUE(log.contains("error Unable to init Sentry no transport"));
}

// A one-shot HTTP listener on loopback that records the requests it gets.
class LoopbackListener {
 public:
  explicit LoopbackListener(bool answer) : answer_(answer) {
    fd_ = test_support::loopback_socket(port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackListener() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/7/store/"; }
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void serve() {
    while (true) {
      int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) {
        for (int held : held_) ::close(held);
        return;
      }
      std::string request;
      char buffer[4096];
      size_t expected = std::string::npos;
      while (expected == std::string::npos || request.size() < expected) {
        ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<size_t>(n));
        auto end = request.find("\r\n\r\n");
        auto cl = request.find("Content-Length: ");
        if (end != std::string::npos && cl != std::string::npos) {
          expected = end + 4 + std::stoul(request.substr(cl + 16));
        }
      }
      {
        std::lock_guard lock(mu_);
        requests_.push_back(request);
      }
      if (answer_) {
        const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
        ::send(client, reply, sizeof reply - 1, MSG_NOSIGNAL);
      } else {
        held_.push_back(client);  // never answered: the client must time out
        continue;
      }
      ::close(client);
    }
  }

  bool answer_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::vector<int> held_;
};

TEST(StoreTransport, PostsEventsWithTheKeyFromItsOwnThread) {
  LoopbackListener listener(/*answer=*/true);
  {
    StoreTransport transport(listener.url(), "public-key-123");
    transport.send({{"message", {{"formatted", "hello"}}}});
    transport.send({{"message", {{"formatted", "again"}}}});
  }  // the destructor delivers what is queued
  auto requests = listener.requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string& first = requests[0];
  EXPECT_EQ(first.rfind("POST /api/7/store/ HTTP/1.1\r\n", 0), 0u) << first;
  EXPECT_NE(first.find("X-Sentry-Auth: Sentry sentry_version=7, sentry_client=tavo-agent/1.0, "
                       "sentry_key=public-key-123\r\n"),
            std::string::npos);
  EXPECT_NE(first.find("Content-Type: application/json"), std::string::npos);
  EXPECT_EQ(json::parse(first.substr(first.find("\r\n\r\n") + 4)),
            (json{{"message", {{"formatted", "hello"}}}}));
}

TEST(StoreTransport, SilentServerNeitherBlocksSendersNorShutdown) {
  LoopbackListener listener(/*answer=*/false);
  StoreTransportOptions options;
  options.queue_capacity = 4;
  options.timeout_ms = 300;
  options.shutdown_grace_ms = 100;
  auto start = std::chrono::steady_clock::now();
  std::size_t dropped = 0;
  {
    StoreTransport transport(listener.url(), "k", options);
    for (int i = 0; i < 50; ++i) transport.send({{"n", i}});
    // The worker holds at most one event, so at least 50 - 4 - 1 are refused at once.
    EXPECT_GE(transport.dropped(), 45u);
    dropped = transport.dropped();
  }
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(10));  // generous: the point is that it ends
  EXPECT_GE(dropped, 45u);
  EXPECT_GE(listener.requests().size(), 1u);
}

}  // namespace
}  // namespace tavo::net
