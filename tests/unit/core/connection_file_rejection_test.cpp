// A connection file that fails its checks while the service runs: the thread that read it only
// reports, and the service's orderly stop, completed on the main thread, ends it with status 99.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "common/encoding.h"
#include "config/connection_file.h"
#include "config/deployment.h"
#include "core/log_capture.h"
#include "core/service_fakes.h"
#include "core/tavo_service.h"
#include "support/connection_values.h"
#include "support/test_util.h"

namespace tavo::core {
namespace {

using namespace std::chrono_literals;

// A file whose checksum is right but whose API server only looks like a name in the domain.
void write_tampered_connection_file(const std::filesystem::path& root) {
  test_support::write_file(root / "TAVO_Agent_Config.ini",
                           "[Server]\napi_server = evil.com/.example.com\n"
                           "ws_server = ws.example.com\ndomain = example.com\ninit1e = " +
                               test_support::encrypt_connection_value("org") +
                               "\ninit2e = " + test_support::encrypt_connection_value("pw") +
                               "\nchecksum = " + sha256_hex("example.comorgpw") + "\n");
}

class LoginAtOnce : public Login {
 public:
  void init_jwt_data(TavoService&) override {}
  bool check_jwt_expired(TavoService&, int) override { return true; }
  bool try_to_login(TavoService&, bool) override { return true; }
};

// Its first poll reads the connection file on a thread of its own, as a job handler that
// renews its login does.
class ReadOnAWorkerThread : public JobScheduler {
 public:
  explicit ReadOnAWorkerThread(std::filesystem::path root) : root_(std::move(root)) {}
  int polls = 0;
  int kills = 0;
  config::ConnectionConfigWithKey read;
  bool running_after_read = true;
  std::thread::id reader;

  int call_server_for_next_job(TavoService& service) override {
    if (++polls == 1) {
      std::thread worker([&] {
        reader = std::this_thread::get_id();
        read = config::get_config_with_key(root_);
        running_after_read = service.isrunning();
      });
      worker.join();
    }
    return service.waiting_time();
  }
  void kill_running_actions() override { ++kills; }

 private:
  std::filesystem::path root_;
};

struct Service {
  FakeClock clock;
  ReadOnAWorkerThread* jobs;
  std::unique_ptr<TavoService> service;

  // With `client_reads_file` the service's own client reads the connection file at start, on
  // the main thread, as the real one does.
  explicit Service(const std::filesystem::path& root, bool client_reads_file = false) {
    ServiceParts parts;
    parts.clock = &clock;
    parts.agent_root = root;
    parts.create_api_service = [root, client_reads_file] {
      nlohmann::ordered_json server = {{"serverHost", "https://api.example.com"}};
      if (client_reads_file) {
        auto connection = config::get_config(root);
        server = nlohmann::ordered_json::object();
        if (connection.server_host) server["serverHost"] = *connection.server_host;
      }
      return std::make_shared<net::TavoApiService>(server);
    };
    parts.read_agent_version = [] { return std::string("2.4.2.89"); };
    auto j = std::make_unique<ReadOnAWorkerThread>(root);
    jobs = j.get();
    parts.login = std::make_unique<LoginAtOnce>();
    parts.jobs = std::move(j);
    parts.watchdog = std::make_unique<testing::NoWatchdog>();
    parts.cert_store = std::make_unique<testing::NoCertStore>();
    parts.background = std::make_unique<testing::NoChildren>();
    service = std::make_unique<TavoService>(std::move(parts));
  }
};

TEST(ConnectionFileRejection, OnAWorkerThreadTheMainThreadsOrderlyStopEndsWith99) {
  test_support::TempDir root;
  write_tampered_connection_file(root.path());
  testing::LogCapture log;
  Service s(root.path());
  const std::thread::id main_thread = std::this_thread::get_id();
  s.service->run();  // returns: the worker thread did not end the process

  ReadOnAWorkerThread& jobs = *s.jobs;
  EXPECT_NE(jobs.reader, main_thread);
  EXPECT_TRUE(jobs.read.rejected);
  EXPECT_FALSE(jobs.read.server_host || jobs.read.username || jobs.read.password);
  EXPECT_FALSE(jobs.running_after_read) << "the read asked for the stop before returning";
  EXPECT_EQ(jobs.polls, 1);
  EXPECT_GE(jobs.kills, 1) << "the stop also ends running actions";
  EXPECT_FALSE(s.service->isrunning());
  EXPECT_EQ(s.service->exit_status(), 99);
  EXPECT_TRUE(log.contains("must be on the right domain example.com"));
  EXPECT_TRUE(log.contains("end main loop => bye"));
}

TEST(ConnectionFileRejection, TheProcessEndsWith99AfterRunReturnsOnTheMainThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test_support::TempDir root;
  write_tampered_connection_file(root.path());
  // As the process entry does once run() is back.
  EXPECT_EXIT(
      {
        Service s(root.path());
        s.service->run();
        std::fputs("run returned\n", stderr);
        std::_Exit(s.service->exit_status());
      },
      ::testing::ExitedWithCode(99), "run returned");
}

TEST(ConnectionFileRejection, AtStartItStopsWithoutTheNoConnectionFileMessage) {
  test_support::TempDir root;
  write_tampered_connection_file(root.path());
  testing::LogCapture log;
  Service s(root.path(), /*client_reads_file=*/true);
  s.service->run();
  EXPECT_EQ(s.service->exit_status(), 99);
  EXPECT_EQ(s.jobs->polls, 0);
  EXPECT_TRUE(log.contains("checks: stopping with exit status 99"));
  EXPECT_FALSE(log.contains("TAVO Agent started without a connection file."));
  EXPECT_FALSE(log.contains("try to login"));
}

}  // namespace
}  // namespace tavo::core
