#include "actions/download_action.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "support/api_test_support.h"

namespace tavo::actions {
namespace {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A loopback port that answers every request with the same text, counting the requests; or,
// without an answer, a port that refuses every connection.
class FixedAnswerServer {
 public:
  explicit FixedAnswerServer(std::optional<std::string> answer) : answer_(std::move(answer)) {
    // Without an answer the port is bound but never listens: connections are refused.
    fd_ = test_support::loopback_socket(port_, answer_.has_value());
    if (!answer_) return;
    thread_ = std::thread([this] { serve(); });
  }
  ~FixedAnswerServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/f.bin"; }
  int requests() const { return requests_; }

 private:
  void serve() {
    while (!stop_) {
      int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(client, buffer, sizeof buffer);
        if (n <= 0) break;
        request.append(buffer, static_cast<size_t>(n));
      }
      ++requests_;
      (void)!::write(client, answer_->data(), answer_->size());
      ::close(client);
    }
  }

  std::optional<std::string> answer_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
};

class DownloadActionTest : public ::testing::Test {
 protected:
  DownloadActionTest()
      : transport_(std::make_shared<test_support::FakeTransport>([](const net::HttpRequest&) {
          return test_support::ok_result({.status = 200, .body = "{}"});
        })),
        api_(json{{"serverHost", "https://api.example.org"},
                  {"org_uuid", "o"},
                  {"agent_uuid", "a"},
                  {"agent_root_directory", root_.path().string()}},
             json::object(), {.transport = transport_}) {}

  ActionResult download(const json& source) {
    json record = {{"jobId", 5},
                   {"actionId", 8},
                   {"command", "download2"},
                   {"destinationDirectory", (root_ / "target").string()},
                   {"downloads",
                    {{{"filename_after_download", "f.bin"}, {"sources", json::array({source})}}}}};
    return process_download(api_, *parse_action_record(record), root_.path(), clock_);
  }

  Millis waited() const {
    Millis total{0};
    for (auto sleep : clock_.sleeps()) total += sleep;
    return total;
  }

  test_support::TempDir root_;
  std::shared_ptr<test_support::FakeTransport> transport_;
  net::TavoApiService api_;
  FakeClock clock_;
};

// The budget is checked only before an attempt; between attempts the source waits a tenth of
// its budget (at least a second), and after an error status one second more.
TEST_F(DownloadActionTest, AttemptsAndWaitsFollowTheSourceBudget) {
  struct Case {
    const char* name;
    std::optional<std::string> answer;  // absent: connection refused
    json timeout;
    Millis waited;
    int requests;  // -1: not counted (refused)
    long status;
    const char* msg_part;
  };
  const Case cases[] = {
      {"refused, budget 5", std::nullopt, 5, 6s, -1, 0, "Error related to Connections"},
      {"refused, default budget", std::nullopt, nullptr, 66s, -1, 0,
       "Error related to Connections"},
      {"status 500, budget 5", "HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n", 5, 6s, 3, 500,
       "HTTP status 500"},
      {"status 404", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", 5, 0s, 1, 404,
       "File not found"},
      {"status 403", "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", nullptr, 0s, 1, 403,
       "Forbidden"},
  };
  for (const auto& c : cases) {
    clock_.clear_sleeps();
    FixedAnswerServer server(c.answer);
    json source = {{"url", server.url()}};
    if (!c.timeout.is_null()) source["timeout"] = c.timeout;
    ActionResult r = download(source);
    ASSERT_FALSE(r.ok) << c.name;
    const json& result = r.data["download_results"][0]["sources"][0];
    EXPECT_EQ(result["http_status_code"], c.status) << c.name;
    EXPECT_NE(result["download_msg"].get<std::string>().find(c.msg_part), std::string::npos)
        << c.name << ": " << result["download_msg"];
    EXPECT_EQ(waited(), c.waited) << c.name;
    if (c.requests >= 0) {
      EXPECT_EQ(server.requests(), c.requests) << c.name;
    }
  }
}

TEST_F(DownloadActionTest, SourcesWithoutAUsableUrlAreRefusedWithoutARequest) {
  struct Case {
    json source;
    const char* msg;
  };
  const Case cases[] = {
      {json::object(), "URL is not set in source"},
      {{{"url", "ftp://example.org/f"}}, "URL must start with http://, https:// or file://"},
      {{{"url", "http://127.0.0.1:9/f"},
        {"authentication", {{"username", "u"}, {"password", "p"}}}},
       "Credentials are never sent over plain http: use https:// for http://127.0.0.1:9/f"},
  };
  for (const auto& c : cases) {
    ActionResult r = download(c.source);
    const json& result = r.data["download_results"][0]["sources"][0];
    EXPECT_EQ(result["http_status_code"], 400);
    EXPECT_EQ(result["download_msg"], c.msg);
    EXPECT_EQ(*r.msg, std::string("download failed with http statuscode 400 ") + c.msg);
  }
  EXPECT_TRUE(clock_.sleeps().empty());
}

}  // namespace
}  // namespace tavo::actions
