// Starting job-handler threads: a thread the system refuses does not count as a running handler.
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "core/job_handler.h"
#include "core/log_capture.h"
#include "core/service_fakes.h"
#include "core/tavo_service.h"

namespace tavo::core {
namespace {

using testing::NoCertStore;
using testing::NoChildren;
using testing::NoWatchdog;

class LoggedIn : public Login {
 public:
  void init_jwt_data(TavoService&) override {}
  bool try_to_login(TavoService&, bool) override { return true; }
  bool check_jwt_expired(TavoService&, int) override { return true; }
};

class NoJobs : public JobScheduler {
 public:
  int call_server_for_next_job(TavoService& service) override { return service.waiting_time(); }
  void kill_running_actions() override {}
};

// Refuses the first `refusals` threads the way a system out of threads does, then starts real
// ones, which it joins when it goes.
class ThreadsRunningOut {
 public:
  explicit ThreadsRunningOut(int refusals) : refusals_(refusals) {}
  ~ThreadsRunningOut() {
    for (auto& t : threads_) t.join();
  }

  ThreadStarter starter() {
    return [this](std::function<void()> body) {
      std::lock_guard lock(mu_);
      ++asked_;
      if (asked_ <= refusals_) return Status::Error("Resource temporarily unavailable");
      threads_.emplace_back(std::move(body));
      return Status::Ok();
    };
  }
  int asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }
  void join_all() {
    std::lock_guard lock(mu_);
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  std::mutex mu_;
  int refusals_;
  int asked_ = 0;
  std::vector<std::thread> threads_;
};

TEST(JobHandlersStartTest, AHandlerWhoseThreadCouldNotStartIsNotCountedAndPollingGoesOn) {
  testing::LogCapture log;
  FakeClock clock;
  ServiceParts parts;
  parts.clock = &clock;
  parts.agent_root = std::filesystem::temp_directory_path();
  parts.login = std::make_unique<LoggedIn>();
  parts.jobs = std::make_unique<NoJobs>();
  parts.watchdog = std::make_unique<NoWatchdog>();
  parts.cert_store = std::make_unique<NoCertStore>();
  parts.background = std::make_unique<NoChildren>();
  TavoService service(std::move(parts));
  service.start();
  service.set_service_state("run");
  spdlog::default_logger();

  // More refusals than handlers may ever be registered.
  constexpr int kRefusals = 12;
  ThreadsRunningOut threads(kRefusals);
  {
    JobHandlers handlers(threads.starter());
    for (int pass = 1; pass <= kRefusals; ++pass) {
      SCOPED_TRACE(pass);
      EXPECT_EQ(handlers.call_server_for_next_job(service), 60);
      EXPECT_EQ(handlers.size(), 0u);
      EXPECT_EQ(threads.asked(), pass);
    }
    EXPECT_FALSE(log.contains("too many job handlers"));
    EXPECT_EQ(log.count("unable to start JobHandler-"), static_cast<size_t>(kRefusals));

    // Threads are there again: the next pass starts a handler that polls. This service has no
    // API client, so its poll fails at once and the handler ends.
    EXPECT_EQ(handlers.call_server_for_next_job(service), 60);
    EXPECT_EQ(threads.asked(), kRefusals + 1);
    threads.join_all();
    EXPECT_TRUE(log.contains("Error in call_get_next_job"));
    EXPECT_EQ(handlers.size(), 0u);
  }
}

}  // namespace
}  // namespace tavo::core
