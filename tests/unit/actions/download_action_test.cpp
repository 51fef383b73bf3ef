/*
 * Runs process_download against a real socket on the loopback address, while API calls go to a
 * fake transport and waits to a fake clock. A test builds a job record with one file and one
 * source, runs it, and reads the outcome from the ActionResult, the server's request count and the
 * sleeps the clock noted. Because waits are added up and not timed, a retry schedule of over a
 * minute can be checked exactly. The server has to exist before the record is built, since its
 * port is part of the source URL.
 */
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

#include "common/digest.h"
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
    // thread_ stays empty on this path, which is why the destructor asks joinable() before it
    // joins.
    if (!answer_) return;
    // Started in the constructor body, after the member initialisers have run, so serve() finds
    // stop_ and requests_ ready although they are declared below thread_.
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: stop_ is set first, shutdown then makes a blocked accept4 fail so that
  // serve() returns, and the descriptor is closed only after the join, so its number cannot be
  // reused while the thread still works with it.
  ~FixedAnswerServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/f.bin"; }
  int requests() const { return requests_; }

 private:
  // Handles one connection at a time and closes it after the answer, so a client that tries again
  // must connect again and is counted again.
  void serve() {
    while (!stop_) {
      int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      std::string request;
      char buffer[4096];
      // One read may deliver only part of the header, so the pieces are collected until the blank
      // line that ends it. The whole text is searched because those four bytes can be split
      // between two reads.
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(client, buffer, sizeof buffer);
        if (n <= 0) break;
        request.append(buffer, static_cast<size_t>(n));
      }
      // Raised before the answer is written, so a client that has its answer is already in the
      // count the test compares.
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
          // API calls get an empty JSON object; the download itself does not pass through this
          // transport but reaches the loopback server.
          return test_support::ok_result({.status = 200, .body = "{}"});
        })),
        api_(json{{"serverHost", "https://api.example.org"},
                  {"org_uuid", "o"},
                  {"agent_uuid", "a"},
                  {"agent_root_directory", root_.path().string()}},
             json::object(), {.transport = transport_}) {}

  // Wraps the source in a record with a single file, so its outcome is found at
  // download_results[0].sources[0]. The parsed record is dereferenced unchecked: the fixed fields
  // here must stay acceptable to parse_action_record.
  ActionResult download(const json& source) {
    json record = {{"jobId", 5},
                   {"actionId", 8},
                   {"command", "download2"},
                   {"destinationDirectory", (root_ / "target").string()},
                   {"downloads",
                    {{{"filename_after_download", "f.bin"}, {"sources", json::array({source})}}}}};
    return process_download(api_, *parse_action_record(record), root_.path(), clock_);
  }

  // Covers the sleeps since the last clear_sleeps(), so a test that wants the figure for one
  // download has to clear the clock before it.
  Millis waited() const {
    Millis total{0};
    for (auto sleep : clock_.sleeps()) total += sleep;
    return total;
  }

  // Declared first because the initialiser of api_ takes its path and members are built in
  // declaration order; transport_ precedes api_ for the same reason.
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
    // null: the source carries no timeout and the default budget applies
    json timeout;
    Millis waited;
    int requests;  // -1: not counted (refused)
    long status;
    const char* msg_part;
  };
  // With budget 5 the pause is 1 s, a tenth being less than a second. Refused connections are
  // tried at 0, 1, 2, 3, 4 and 5 s, and the sixth pause ends at 6 s, past the budget. Status 500
  // pauses 2 s, giving tries at 0, 2 and 4 s: three requests, again 6 s. The default case sums to
  // 66 s, which is eleven pauses of 6 s for a budget of 60. Statuses 404 and 403 are final at
  // once.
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
    // The clock is shared by the cases; without this, the waits of earlier ones would count
    // towards this one.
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
  // The clock was not cleared between the cases, so the empty list speaks for all of them: a
  // failed connection attempt would have left a wait behind.
  EXPECT_TRUE(clock_.sleeps().empty());
}

// Fields of the record, of a file and of a source: another type, a huge number or a megabyte of
// text gives a short message naming what failed, or the field's default and the file.
TEST_F(DownloadActionTest, BadValuesOfEveryFieldGiveAShortErrorOrTheirDefault) {
  // The long destination is a relative path, so its error message starts with the current
  // directory; the scope makes that a known place.
  test_support::CurrentDirectoryScope in_work(root_ / "work");
  FixedAnswerServer server("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
  const std::string long_text(1 << 20, 'a');
  const std::string failed = "download failed with http statuscode ";
  const fs::path file = root_ / "target/f.bin";
  const std::string work = fs::current_path().string();
  auto digest = Digest::create("sha1");
  // The same text as the body the server sends, so the digest in the expected message is that of
  // the downloaded file.
  digest->update("hello");
  const std::string differs = failed + "200 File " + file.string() +
                              " downloaded successfully but checksum is different " +
                              digest->hex() + " != ";
  struct Case {
    const char* where;  // "record", "file" (the entry of `downloads`) or "source"
    const char* field;
    json value;         // null: the field is left out
    std::string error;  // empty: accepted, the file arrives
  };
  // Long values are cut in messages and followed by their full size. For the destination the cut
  // comes at 4096 bytes: with a work path of 20 bytes, 20 + 1 + 4075. File names are cut at 64 and
  // checksums at 256. A checksum given as a number is compared as text, hence "1e+300", while an
  // array counts as no checksum.
  const std::vector<Case> cases = {
      {"record", "destinationDirectory", long_text,
       "Unable to create directory " + work + "/" + std::string(4095 - work.size(), 'a') +
           "... (" + std::to_string(work.size() + 1 + long_text.size()) +
           " bytes): File name too long"},
      {"record", "downloads", nullptr, failed + "0 None"},
      {"record", "downloads", long_text, failed + "0 None"},
      {"file", "filename_after_download", long_text,
       failed + "400 file name \"" + std::string(64, 'a') +
           "... (1048576 bytes)\" refused: it is longer than 255 bytes"},
      {"file", "filename_after_download", json::object(), ""},
      {"file", "sources", nullptr, failed + "400 sources is not set for f.bin"},
      {"file", "sources", 1e300, failed + "400 sources is not set for f.bin"},
      {"file", "sources", json::array(), failed + "400 no source given for f.bin"},
      {"file", "checksum", 1e300, differs + "1e+300"},
      {"file", "checksum", long_text, differs + std::string(256, 'a') + "... (1048576 bytes)"},
      {"file", "checksum", json::array({"x"}), ""},
      {"file", "checksum_algorithm", long_text, ""},
      {"file", "overwrite", -1e300, ""},
      {"file", "overwrite", long_text, ""},
      {"source", "timeout", 1e300, ""},
      {"source", "timeout", -1e300, ""},
      {"source", "timeout", long_text, ""},
      {"source", "maxDownloadSpeed_MBit", 1e300, ""},
      {"source", "maxDownloadSpeed_MBit", -1e300, ""},
      {"source", "maxDownloadSpeed_MBit", long_text, ""},
      {"source", "proxies", long_text, ""},
      {"source", "proxies", json::object({{"http", 1e300}}), ""},
      {"source", "authentication", long_text, ""},
      {"source", "extend_headers", json::object({{"X-Big", 1e300}}), ""},
      // libcurl refuses a header line of a megabyte.
      {"source", "extend_headers", json::object({{"X-Long", long_text}}),
       failed + "0 other exception Out of memory"},
      {"source", "extend_headers", 1e300, ""},
      {"source", "ignoreCertificate", long_text, ""},
  };
  for (const auto& c : cases) {
    // Built afresh and valid for each case, so the one field changed below is the only cause of a
    // different outcome.
    json record = {{"jobId", 5},
                   {"actionId", 8},
                   {"command", "download2"},
                   {"destinationDirectory", (root_ / "target").string()},
                   {"downloads",
                    {{{"filename_after_download", "f.bin"},
                      {"sources", json::array({{{"url", server.url()}}})}}}}};
    const std::string where = c.where;
    // A reference into record, so the erase or assignment below changes the record that is then
    // parsed.
    json& target = where == "record" ? record
                   : where == "file" ? record["downloads"][0]
                                     : record["downloads"][0]["sources"][0];
    if (c.value.is_null()) {
      target.erase(c.field);
    } else {
      target[c.field] = c.value;
    }
    // Otherwise the file of an earlier case could pass for this one's download, or change how it
    // is fetched.
    fs::remove(file);
    ActionResult r = process_download(api_, *parse_action_record(record), root_.path(), clock_);
    const std::string what = where + " " + c.field;
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok) << what << ": " << r.msg.value_or("").substr(0, 200);
      EXPECT_EQ(test_support::read_file(file), "hello") << what;
      continue;
    }
    EXPECT_FALSE(r.ok) << what;
    // Compared as a truth so that a failure does not print a megabyte.
    EXPECT_TRUE(r.msg == c.error) << what << ": " << r.msg.value_or("").substr(0, 300);
  }
}

}  // namespace
}  // namespace tavo::actions
