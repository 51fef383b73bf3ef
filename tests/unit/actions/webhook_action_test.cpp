#include "actions/webhook_action.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <thread>
#include <vector>

#include "actions/script_actions.h"
#include "support/api_test_support.h"

namespace tavo::actions {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// A raw HTTP caller; a receive time-out keeps a listener that never answers from hanging the
// test.
class Caller {
 public:
  explicit Caller(unsigned short port) : socket_(io_) {
    socket_.connect({asio::ip::make_address("127.0.0.1"), port});
    timeval limit{20, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  // Sends `request` and returns everything up to the close ("" when nothing came).
  std::string call(const std::string& request) {
    asio::write(socket_, asio::buffer(request));
    std::string answer;
    boost::system::error_code ec;
    asio::read(socket_, asio::dynamic_buffer(answer), ec);
    return answer;
  }

 private:
  asio::io_context io_;
  tcp::socket socket_;
};

std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

std::unique_ptr<WebhookListener> listen(const std::string& url,
                                        std::chrono::milliseconds read_timeout = 30s) {
  auto opened = WebhookListener::open("127.0.0.1", 0, url, read_timeout);
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<WebhookListener>>(opened));
  return std::move(std::get<std::unique_ptr<WebhookListener>>(opened));
}

TEST(WebhookListenerTest, OnlyAMatchingGetReleases) {
  auto listener = listen("/webhook");
  struct Case {
    std::string request;
    std::string status;
  } cases[] = {
      {"GET /other HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"GET /x/webhook HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"POST /webhook HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi", "HTTP/1.1 501 Not Implemented"},
      {"GET /webhook HTTP/1.1\r\nX-Big: " + std::string(kWebhookHeaderLimit, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"GET /" + std::string(kWebhookHeaderLimit, 'w') + " HTTP/1.1\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"NOT HTTP\r\n\r\n", "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(status_line(Caller(listener->port()).call(c.request)), c.status)
        << c.request.substr(0, 40);
    EXPECT_FALSE(listener->released().is_set()) << c.request.substr(0, 40);
  }
  std::string answer = Caller(listener->port()).call("GET /webhook/abc?x=1 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
  EXPECT_TRUE(answer.ends_with("\r\n\r\nWebhook received")) << answer;
  EXPECT_TRUE(listener->released().is_set());
}

// Each connection is served on its own: a caller that connects and says nothing holds up
// neither the other callers nor the release.
TEST(WebhookListenerTest, AnIdleCallerDoesNotHoldUpTheRelease) {
  auto listener = listen(".*");
  Caller idle(listener->port());
  Caller slow(listener->port());
  asio::io_context io;
  tcp::socket half(io);
  half.connect({asio::ip::make_address("127.0.0.1"), listener->port()});
  asio::write(half, asio::buffer(std::string("GET /half")));
  EXPECT_EQ(status_line(Caller(listener->port()).call("GET / HTTP/1.0\r\n\r\n")),
            "HTTP/1.1 200 OK");
  EXPECT_TRUE(listener->released().is_set());
}

// More idle callers than are served at once: the others wait in the listen backlog until
// the idle ones time out, and a caller behind them all is still answered.
TEST(WebhookListenerTest, CallersBeyondTheConnectionCapWaitTheirTurn) {
  auto listener = listen(".*", 300ms);
  std::vector<std::unique_ptr<Caller>> idle;
  for (int i = 0; i < 80; ++i) idle.push_back(std::make_unique<Caller>(listener->port()));
  EXPECT_EQ(status_line(Caller(listener->port()).call("GET / HTTP/1.0\r\n\r\n")),
            "HTTP/1.1 200 OK");
  EXPECT_TRUE(listener->released().is_set());
}

// The expression engine bounds its work: a pattern that backtracks without end on a long path
// answers (not found) instead of exhausting the stack or the processor, and the listener
// serves on.
TEST(WebhookListenerTest, AHostilePatternCannotExhaustTheListener) {
  auto listener = listen("/(a|aa)*(a|aa)*(a|aa)*b");
  std::string path = "/" + std::string(4000, 'a');
  EXPECT_EQ(status_line(Caller(listener->port()).call("GET " + path + " HTTP/1.1\r\n\r\n")),
            "HTTP/1.1 404 Not Found");
  EXPECT_EQ(status_line(Caller(listener->port()).call("GET /aab HTTP/1.1\r\n\r\n")),
            "HTTP/1.1 200 OK");
}

TEST(WebhookListenerTest, FailuresToOpenAreClassified) {
  using Kind = WebhookOpenFailure::Kind;
  EXPECT_EQ(listener_failure_kind(EADDRINUSE), Kind::kInUse);
  EXPECT_EQ(listener_failure_kind(EACCES), Kind::kDenied);
  EXPECT_EQ(listener_failure_kind(EPERM), Kind::kDenied);
  EXPECT_EQ(listener_failure_kind(EADDRNOTAVAIL), Kind::kOther);
}

class WebhookActionTest : public ::testing::Test {
 protected:
  WebhookActionTest()
      : transport_(std::make_shared<test_support::FakeTransport>([](const net::HttpRequest&) {
          return test_support::ok_result({.status = 200, .body = "{}"});
        })),
        api_(
            json{{"serverHost", "https://api.example.org"}, {"org_uuid", "o"}, {"agent_uuid", "a"}},
            json::object(), {.transport = transport_}) {}

  ActionResult run(json fields) {
    ActionRecord record;
    record.json = std::move(fields);
    return wait_for_webhook_call(api_, record, env_);
  }

  std::shared_ptr<test_support::FakeTransport> transport_;
  net::TavoApiService api_;
  WebhookEnv env_;
};

TEST_F(WebhookActionTest, EveryOutcomeHasItsResult) {
  // Released by a call made once the listener is open.
  std::thread caller;
  env_.on_listening = [&](unsigned short port) {
    caller = std::thread([port] { Caller(port).call("GET /hook/1 HTTP/1.1\r\n\r\n"); });
  };
  ActionResult released = run({{"url", "/hook"}, {"port", 0}, {"bind", "127.0.0.1"}});
  caller.join();
  EXPECT_TRUE(released.ok);
  EXPECT_FALSE(released.msg.has_value());
  EXPECT_FALSE(released.error_code.has_value());

  // Nobody calls: a time-out in virtual time, without a message.
  FakeClock clock;
  env_.clock = &clock;
  env_.on_listening = nullptr;
  ActionResult timed_out = run({{"port", 0}, {"bind", "127.0.0.1"}, {"timeout", 30}});
  EXPECT_FALSE(timed_out.ok);
  EXPECT_FALSE(timed_out.msg.has_value());
  EXPECT_EQ(timed_out.error_code, "ACTION_TIMEOUT");

  // A port that another listener holds.
  auto holder = listen(".*");
  std::string port = std::to_string(holder->port());
  ActionResult in_use = run({{"port", holder->port()}, {"bind", "127.0.0.1"}});
  EXPECT_EQ(in_use.error_code, ACTION_WEBHOOK_PORT_IN_USAGE);
  EXPECT_EQ(in_use.msg, "Failed to create server on port " + port + ": Address already in use");

  // An address that is not this machine's.
  ActionResult other = run({{"port", 0}, {"bind", "192.0.2.1"}});
  EXPECT_EQ(other.error_code, ACTION_UNKNOWN_EXCEPTION);
  EXPECT_EQ(other.msg->rfind("Failed to create server on port 0: ", 0), 0u);
}

}  // namespace
}  // namespace tavo::actions
