// How the service ends: a stop from any thread ends every wait at once, kills the action children
// before anything can end the process, and run() returns only after that.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/job_handler.h"
#include "core/log_capture.h"
#include "core/service_fakes.h"
#include "core/tavo_service.h"

namespace tavo::core {
namespace {

using namespace std::chrono_literals;
using ::testing::Each;
using testing::Gate;
using ::testing::Le;
using testing::NoCertStore;
using testing::NoChildren;

// What happened, in the order it happened, from any thread.
class Timeline {
 public:
  void add(const std::string& event) {
    std::lock_guard lock(mu_);
    events_.push_back(event);
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  bool has(const std::string& event) const {
    auto all = events();
    return std::find(all.begin(), all.end(), event) != all.end();
  }
  // Position of `event`, or -1.
  int at(const std::string& event) const {
    auto all = events();
    auto it = std::find(all.begin(), all.end(), event);
    return it == all.end() ? -1 : static_cast<int>(it - all.begin());
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> events_;
};

// Waits in real time for another thread; false after ten seconds.
bool eventually(const std::function<bool()>& condition) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class ScriptedLogin : public Login {
 public:
  std::function<bool(TavoService&)> on_login = [](TavoService& service) {
    service.set_service_state("run");
    return true;
  };
  void init_jwt_data(TavoService&) override {}
  bool try_to_login(TavoService& service, bool) override { return on_login(service); }
  bool check_jwt_expired(TavoService&, int) override { return true; }
};

class ScriptedJobs : public JobScheduler {
 public:
  std::function<int(TavoService&)> on_poll = [](TavoService& s) { return s.waiting_time(); };
  std::function<void()> on_kill = [] {};
  std::atomic<int> polls{0};
  int call_server_for_next_job(TavoService& service) override {
    ++polls;
    return on_poll(service);
  }
  void kill_running_actions() override { on_kill(); }
};

class CountingWatchdog : public Watchdog {
 public:
  std::atomic<int> deletes{0};
  void update_watchdog_file(const std::string&, std::optional<int>) override {}
  void delete_watchdog_file() override { ++deletes; }
};

struct Harness {
  FakeClock clock;
  ScriptedLogin* login;
  ScriptedJobs* jobs;
  CountingWatchdog* watchdog;
  std::function<void(TavoService&)> on_create_api = [](TavoService&) {};
  std::unique_ptr<TavoService> service;

  Harness() {
    ServiceParts parts;
    parts.clock = &clock;
    parts.agent_root = std::filesystem::temp_directory_path();
    parts.create_api_service = [this] {
      on_create_api(*service);
      return std::make_shared<net::TavoApiService>(
          nlohmann::ordered_json{{"serverHost", "https://h"}});
    };
    auto l = std::make_unique<ScriptedLogin>();
    auto j = std::make_unique<ScriptedJobs>();
    auto w = std::make_unique<CountingWatchdog>();
    login = l.get();
    jobs = j.get();
    watchdog = w.get();
    parts.login = std::move(l);
    parts.jobs = std::move(j);
    parts.watchdog = std::move(w);
    parts.cert_store = std::make_unique<NoCertStore>();
    parts.background = std::make_unique<NoChildren>();
    service = std::make_unique<TavoService>(std::move(parts));
    // spdlog's registry is made on first use inside the uninstrumented library; made here, the
    // thread sanitizer sees it exist before the other threads.
    spdlog::default_logger();
  }
};

TEST(ServiceStopTest, StopKillsTheActionChildrenBeforeItWakesTheMainLoop) {
  Harness h;
  std::atomic<bool> woken_at_kill{true};
  h.jobs->on_kill = [&] { woken_at_kill = h.service->sleep_event().is_set(); };
  h.jobs->on_poll = [](TavoService& s) {
    s.stop();
    return 60;
  };
  h.service->run();
  EXPECT_FALSE(woken_at_kill);
}

// The main loop ends by itself while a stop on another thread still kills the children: the
// process must not end (run() return) before the kill has finished.
TEST(ServiceStopTest, RunReturnsOnlyOnceAStopOnAnotherThreadHasKilledTheChildren) {
  Harness h;
  Timeline timeline;
  Gate kill_may_end;
  h.jobs->on_kill = [&] {
    timeline.add("kill begins");
    kill_may_end.wait();
    timeline.add("kill ends");
  };
  // A pass that is busy when the stop comes and ends on its own once the service stops.
  h.jobs->on_poll = [](TavoService& s) {
    EXPECT_TRUE(eventually([&] { return !s.isrunning(); }));
    return 60;
  };
  std::thread main_thread([&] {
    h.service->run();
    timeline.add("run returned");
  });
  ASSERT_TRUE(eventually([&] { return h.jobs->polls > 0; }));
  std::thread stopper([&] { h.service->stop(); });
  ASSERT_TRUE(eventually([&] { return timeline.has("kill begins"); }));
  // Time for a main loop that does not wait for the kill to end and return.
  std::this_thread::sleep_for(200ms);
  kill_may_end.open();
  stopper.join();
  main_thread.join();
  EXPECT_LT(timeline.at("kill ends"), timeline.at("run returned"));
  EXPECT_EQ(h.watchdog->deletes, 1);
}

// Once a stop has come, no wait of the service takes any time: not the pause before each sleep,
// not the pause after an exception in the main loop, not the back-off of a login.
TEST(ServiceStopTest, AStopEndsEveryWaitOfTheServiceAtOnce) {
  struct Case {
    std::string name;
    std::function<void(Harness&)> arrange;
  };
  auto stop_and_forget_earlier_waits = [](Harness& h) {
    h.service->stop();
    h.clock.clear_sleeps();
  };
  const std::vector<Case> cases = {
      {"the sleep after a poll",
       [&](Harness& h) {
         h.jobs->on_poll = [&](TavoService&) {
           stop_and_forget_earlier_waits(h);
           return 60;
         };
       }},
      {"the pause after an exception in the main loop",
       [&](Harness& h) {
         h.jobs->on_poll = [&](TavoService&) -> int {
           stop_and_forget_earlier_waits(h);
           throw std::runtime_error("boom");
         };
       }},
      {"the back-off inside a login attempt",
       [&](Harness& h) {
         h.login->on_login = [&](TavoService& s) {
           stop_and_forget_earlier_waits(h);
           s.sleep_waiting_for_server_progressiv(60);
           return false;
         };
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    c.arrange(h);
    h.service->run();
    EXPECT_THAT(h.clock.sleeps(), Each(Le(Millis(0))));
  }
}

// The main loop's re-login when the service is not in state "run": a failed attempt pauses
// before the next poll, but not once the service is stopping.
TEST(ServiceStopTest, TheReLoginPauseOfAPollEndsWithAStop) {
  Harness h;
  h.service->start();
  h.login->on_login = [](TavoService& s) {
    s.stop();
    return false;
  };
  JobHandlers handlers;
  h.clock.clear_sleeps();
  EXPECT_EQ(handlers.call_server_for_next_job(*h.service), 60);
  EXPECT_THAT(h.clock.sleeps(), Each(Le(Millis(0))));
}

// Whatever thread asks for the end of the agent, the main thread stops in order (children
// killed, watchdog file deleted) and run() hands the status to whoever ends the process.
TEST(ServiceStopTest, AnExitAskedForOnAnyThreadStopsInOrderAndRunReturnsItsStatus) {
  struct Case {
    std::string name;
    std::function<void(TavoService&)> end;
    int status;
  };
  const std::vector<Case> cases = {
      {"a plain stop", [](TavoService& s) { s.stop(); }, 0},
      {"an exit asked for on a worker thread",
       [](TavoService& s) { std::thread([&] { s.request_exit(99); }).join(); }, 99},
      {"two exits: the first status wins",
       [](TavoService& s) {
         s.request_exit(99);
         s.request_exit(3);
       },
       99},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log;
    Harness h;
    std::atomic<int> kills{0};
    h.jobs->on_kill = [&] { ++kills; };
    h.jobs->on_poll = [&](TavoService& s) {
      if (h.jobs->polls == 2) c.end(s);
      return 60;
    };
    EXPECT_EQ(h.service->run(), c.status);
    EXPECT_EQ(h.jobs->polls, 2);
    EXPECT_GE(kills, 1);
    EXPECT_EQ(h.watchdog->deletes, 1);
    EXPECT_TRUE(log.contains("end main loop => bye"));
  }
}

// The connection file is read first while the API client is made; a tampered one asks for the
// end there, and the service says so rather than that there is no connection file.
TEST(ServiceStopTest, AnExitAskedForWhileTheConnectionFileIsReadEndsTheStart) {
  testing::LogCapture log;
  Harness h;
  int logins = 0;
  h.login->on_login = [&](TavoService&) { return ++logins > 0; };
  h.on_create_api = [](TavoService& s) { s.request_exit(99); };
  EXPECT_EQ(h.service->run(), 99);
  EXPECT_EQ(logins, 0);
  EXPECT_EQ(h.jobs->polls, 0);
  EXPECT_EQ(h.watchdog->deletes, 1);
  EXPECT_TRUE(log.contains("unable to run, STOP here"));
  EXPECT_FALSE(log.contains("started without a connection file"));
}

}  // namespace
}  // namespace tavo::core
