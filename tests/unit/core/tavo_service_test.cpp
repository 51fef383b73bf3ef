/*
 * Drives the whole service loop, from start through login and polling to stop, against scripted
 * parts and a fake clock. The harness hands the service its login, job scheduler, watchdog,
 * certificate store and child launcher, and keeps raw pointers to them so that a test can script
 * behaviour and read counts afterwards. `run()` blocks the calling thread, so a test has to
 * arrange the stop beforehand, mostly from a poll or a clock callback, or else call `run()` on a
 * second thread. The recorded sleeps show how long the service would have waited.
 */
#include "core/tavo_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <deque>
#include <filesystem>
#include <thread>

#include "core/log_capture.h"

namespace tavo::core {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// A login whose attempts follow a script: each entry is (succeeds, ssl error).
class ScriptedLogin : public Login {
 public:
  // Entries are used up from the front, one for each attempt. An empty script means success, so
  // tests that don't care about login leave it alone.
  std::deque<std::pair<bool, bool>> script;
  int attempts = 0;
  bool identity_loaded = false;
  // Runs inside a successful attempt, before the service learns the result, so flags set here are
  // in place when the background children are started.
  std::function<void(TavoService&)> after_login;

  void init_jwt_data(TavoService&) override { identity_loaded = true; }
  bool check_jwt_expired(TavoService&, int) override { return true; }
  // Also does the bookkeeping on the service that the login loop depends on: success resets the
  // try count, failure raises it and stores whether it was an ssl error. A success leaves the ssl
  // flag as it was.
  bool try_to_login(TavoService& service, bool force) override {
    ++attempts;
    EXPECT_TRUE(force);
    auto [ok, ssl] = script.empty() ? std::pair{true, false} : script.front();
    if (!script.empty()) script.pop_front();
    if (ok) {
      service.reset_sleep_progress_try_count();
      if (after_login) after_login(service);
    } else {
      service.increase_sleep_progress_try_count();
      service.set_ssl_error(ssl);
    }
    return ok;
  }
};

class CountingJobs : public JobScheduler {
 public:
  int polls = 0;
  int kills = 0;
  // The default never stops the service, so a test on the fake clock that reaches the main loop
  // has to replace it.
  std::function<int(TavoService&)> on_poll = [](TavoService& s) { return s.waiting_time(); };
  int call_server_for_next_job(TavoService& service) override {
    ++polls;
    return on_poll(service);
  }
  void kill_running_actions() override { ++kills; }
};

class RecordingWatchdog : public Watchdog {
 public:
  std::vector<std::pair<std::string, int>> entries;
  int deletes = 0;
  void update_watchdog_file(const std::string& phase, std::optional<int> s) override {
    // A missing duration is stored as -1, which keeps it apart from a real number of seconds.
    entries.emplace_back(phase, s.value_or(-1));
  }
  void delete_watchdog_file() override { ++deletes; }
};

class RecordingCertStore : public CertStoreControl {
 public:
  int toggles = 0;
  std::vector<int> forced_at;  // toggle count when a forced update happened
  void change_cert_store() override { ++toggles; }
  void force_cert_store_update() override { forced_at.push_back(toggles); }
};

// Borrows its alive flag from the launcher, so the launcher has to outlive the child.
class FakeChild : public BackgroundChild {
 public:
  explicit FakeChild(bool* alive) : alive_(alive) {}
  bool is_alive() override { return *alive_; }

 private:
  bool* alive_;
};

class FakeLauncher : public BackgroundLauncher {
 public:
  std::vector<std::pair<BackgroundKind, std::vector<std::string>>> started;
  // Shared by all children of this launcher: setting it to false makes every one of them look dead
  // at once.
  bool alive = true;
  std::unique_ptr<BackgroundChild> start(BackgroundKind kind, const std::vector<std::string>& in,
                                         const platform::InterProcessEvent*) override {
    started.emplace_back(kind, in);
    // A new start revives the shared flag; otherwise a restarted child would look dead on the next
    // pass and be started again and again.
    alive = true;
    return std::make_unique<FakeChild>(&alive);
  }
  int count(BackgroundKind kind) const {
    return static_cast<int>(
        std::count_if(started.begin(), started.end(), [&](auto& s) { return s.first == kind; }));
  }
};

// The service owns the parts, so the raw pointers are valid only while `service` exists. `service`
// is declared last and therefore destroyed first, while the clock it points to is still there.
struct Harness {
  FakeClock clock;
  ScriptedLogin* login;
  CountingJobs* jobs;
  RecordingWatchdog* watchdog;
  RecordingCertStore* certs;
  FakeLauncher* launcher;
  std::unique_ptr<TavoService> service;

  // Passing nullopt leaves `serverHost` out of the client's configuration, which the service takes
  // as having no connection file.
  explicit Harness(std::optional<std::string> host = "https://api.example.com",
                   bool logon_listener = false) {
    ServiceParts parts;
    parts.clock = &clock;
    parts.agent_root = std::filesystem::temp_directory_path();
    // `host` is captured by value because the service calls this after the constructor has
    // returned.
    parts.create_api_service = [host] {
      nlohmann::ordered_json config = nlohmann::ordered_json::object();
      if (host) config["serverHost"] = *host;
      return std::make_shared<net::TavoApiService>(config);
    };
    parts.read_server_config = [] { return ServerConfig{{"serverHost", "https://h"}}; };
    parts.read_agent_version = [] { return std::string("2.4.2.89"); };
    auto l = std::make_unique<ScriptedLogin>();
    auto j = std::make_unique<CountingJobs>();
    auto w = std::make_unique<RecordingWatchdog>();
    auto c = std::make_unique<RecordingCertStore>();
    auto b = std::make_unique<FakeLauncher>();
    // The pointers have to be taken before the moves below, which leave the local unique_ptrs
    // null.
    login = l.get();
    jobs = j.get();
    watchdog = w.get();
    certs = c.get();
    launcher = b.get();
    parts.login = std::move(l);
    parts.jobs = std::move(j);
    parts.watchdog = std::move(w);
    parts.cert_store = std::move(c);
    parts.background = std::move(b);
    parts.os_description = "posix / Linux";
    parts.has_logon_event_listener = logon_listener;
    service = std::make_unique<TavoService>(std::move(parts));
  }

  // Stops the service on the n-th main-loop poll.
  void stop_after_polls(int n) {
    // The lambda keeps `this`, so the harness must stay where it is. With n = 3, polls 1 and 2
    // only return the waiting time and poll 3 stops the service.
    jobs->on_poll = [this, n](TavoService& s) {
      if (jobs->polls >= n) s.stop();
      return s.waiting_time();
    };
  }
};

// The start ends before any login and before the first watchdog entry, yet the watchdog file is
// still deleted once on the way out.
TEST(TavoServiceTest, WithoutConnectionFileItLogsTheMessageAndStops) {
  testing::LogCapture log;
  Harness h(std::nullopt);
  h.service->run();
  EXPECT_TRUE(
      log.contains("TAVO Agent started without a connection file.\n"
                   "Without a connection file the TAVO Agent cannot connect to the TAVO "
                   "Cloud Service.\n"
                   "Please reinstall the TAVO Agent and provide a connection file.\n"
                   "For additional information please check the documentation."));
  EXPECT_TRUE(log.contains("unable to run, STOP here"));
  EXPECT_EQ(h.login->attempts, 0);
  EXPECT_TRUE(h.watchdog->entries.empty());
  EXPECT_EQ(h.watchdog->deletes, 1);
}

TEST(TavoServiceTest, StartUpOrderAndMainLoopUntilStop) {
  testing::LogCapture log;
  Harness h;
  // The websocket child is started only when there is a legacy token, and this test expects one.
  h.service->set_legacy_token("legacy");
  h.stop_after_polls(3);
  h.service->run();
  EXPECT_TRUE(h.login->identity_loaded);
  // One entry is enough to cover the start: registering may take 900 seconds. The fake login and
  // jobs write no entries of their own.
  EXPECT_THAT(h.watchdog->entries, ElementsAre(std::pair<std::string, int>{"registering", 900}));
  EXPECT_TRUE(log.contains("Agent Version: 2.4.2.89"));
  EXPECT_EQ(h.jobs->polls, 3);
  EXPECT_EQ(h.jobs->kills, 1);
  EXPECT_EQ(h.watchdog->deletes, 1);
  EXPECT_TRUE(log.contains("end main loop => bye"));
  // Websocket and logon events are on by default; a system without a logon listener starts none.
  EXPECT_EQ(h.launcher->count(BackgroundKind::kWebsocket), 1);
  EXPECT_EQ(h.launcher->count(BackgroundKind::kLogonEvent), 0);
  EXPECT_TRUE(log.contains("Login Event logger not supported yet on posix / Linux"));
  EXPECT_EQ(h.launcher->count(BackgroundKind::kMonitoring), 0);
}

// The store is toggled on each ssl failure, and the plain failure in between neither toggles it
// nor resets the count. The five failures give toggles 1, none, 2, 3, 4; the forced update comes
// after toggle 3 and isn't repeated at 4.
TEST(TavoServiceTest, LoginLoopTogglesStoreAndForcesUpdateOnExactlyTheThirdSslError) {
  testing::LogCapture log;
  Harness h;
  // ssl, plain, ssl, ssl, ssl, then success.
  h.login->script = {{false, true}, {false, false}, {false, true},
                     {false, true}, {false, true},  {true, false}};
  h.stop_after_polls(1);
  h.service->run();
  EXPECT_EQ(h.login->attempts, 6);
  EXPECT_EQ(h.certs->toggles, 4);
  EXPECT_THAT(h.certs->forced_at, ElementsAre(3));
  EXPECT_EQ(log.count("no ssl error!!!"), 1u);
  // Between attempts: the fixed 5-second pause, then 600 seconds.
  auto sleeps = h.clock.sleeps();
  // Five failures with two sleeps each make ten entries; the assertion also keeps the indexing
  // below in range.
  ASSERT_GE(sleeps.size(), 10u);
  for (size_t i = 0; i < 10; i += 2) {
    EXPECT_EQ(sleeps[i], 5s);
    EXPECT_EQ(sleeps[i + 1], 600s);
  }
  // The sixth attempt succeeds, and its reset clears the five failures counted before.
  EXPECT_EQ(h.service->register_try_count(), 0);
}

// The wait is the larger of the given minimum and a step chosen by the failure count: 60 seconds
// up to 10 failures, 600 from 11 to 100, and 3600 from 101. So 10 failures with minimum 30 still
// wait 60, while no failures with minimum 600 wait 600.
TEST(TavoServiceTest, ProgressiveSleepFollowsTheTryCount) {
  struct Case {
    int failures;
    int minimum;
    Seconds expected;
  };
  for (auto c :
       {Case{0, 60, 60s}, Case{10, 60, 60s}, Case{10, 30, 60s}, Case{0, 600, 600s},
        Case{11, 60, 600s}, Case{100, 60, 600s}, Case{101, 60, 3600s}, Case{101, 600, 3600s}}) {
    Harness h;
    for (int i = 0; i < c.failures; ++i) h.service->increase_sleep_progress_try_count();
    h.service->sleep_waiting_for_server_progressiv(c.minimum);
    auto sleeps = h.clock.sleeps();
    ASSERT_EQ(sleeps.size(), 2u);
    EXPECT_EQ(sleeps[0], 5s);
    EXPECT_EQ(sleeps[1], c.expected) << "failures " << c.failures << " minimum " << c.minimum;
  }
}

// An event that interrupts a wait stays set. The next sleep finds it, clears it and skips its own
// wait, so a wake-up leads to one more quick pass and not to an endless run of them.
TEST(TavoServiceTest, WakeUpEndsTheWaitAndTheNextSleepOnlyPauses) {
  testing::LogCapture log;
  Harness h;
  // The event arrives while the first sleep waits.
  h.clock.on_advance = [&](Millis d) {
    // The length tells the real wait of 60 seconds from the 5-second pause before it, so the event
    // arrives in the wait and not earlier.
    if (d == 60s) h.service->sleep_event().set();
  };
  h.service->sleep_till_event(60);
  EXPECT_TRUE(log.contains("Sleep has been interrupted by event while waiting"));
  EXPECT_TRUE(h.service->sleep_event().is_set());
  // Without this the callback could set the event again and spoil the check that the second sleep
  // clears it.
  h.clock.on_advance = nullptr;
  h.clock.clear_sleeps();
  h.service->sleep_till_event(60);
  EXPECT_TRUE(log.contains("sleep_event is set, no need to sleep"));
  EXPECT_FALSE(h.service->sleep_event().is_set());
  EXPECT_THAT(h.clock.sleeps(), ElementsAre(Millis(5s)));
}

TEST(TavoServiceTest, StopFromAnotherThreadEndsARealRunPromptly) {
  ServiceParts parts;  // a real clock this time
  parts.agent_root = std::filesystem::temp_directory_path();
  parts.create_api_service = [] {
    return std::make_shared<net::TavoApiService>(
        nlohmann::ordered_json{{"serverHost", "https://h"}});
  };
  parts.login = std::make_unique<ScriptedLogin>();
  parts.jobs = std::make_unique<CountingJobs>();
  parts.watchdog = std::make_unique<RecordingWatchdog>();
  parts.cert_store = std::make_unique<RecordingCertStore>();
  parts.background = std::make_unique<FakeLauncher>();
  TavoService service(std::move(parts));
  // spdlog's registry is made on first use inside the uninstrumented library; make it here so
  // the sanitizer sees it created before the second thread.
  spdlog::default_logger();
  std::thread runner([&] { service.run(); });
  // Gives the runner time to get through the login and into its first sleep, where the stop should
  // find it.
  std::this_thread::sleep_for(200ms);
  auto begin = std::chrono::steady_clock::now();
  service.stop();
  runner.join();
  // A stop ends the fixed pause before each sleep too: far less than the pause's five seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 4s);
  EXPECT_FALSE(service.isrunning());
}

// The second attempt fails and the clock moves during the back-off, which triggers the stop. The
// loop has to notice it there: no poll may follow, although the script still holds a third
// failure.
TEST(TavoServiceTest, StopDuringLoginEndsTheLoop) {
  testing::LogCapture log;
  Harness h;
  h.login->script = {{false, false}, {false, false}, {false, false}};
  h.clock.on_advance = [&](Millis d) {
    if (h.login->attempts == 2) h.service->stop();
  };
  h.service->run();
  EXPECT_TRUE(log.contains("got stop event in register loop"));
  EXPECT_EQ(h.jobs->polls, 0);
  EXPECT_EQ(h.watchdog->deletes, 1);
}

// Poll 2 marks the child dead, and the service has two passes to notice before poll 4 stops it.
// The count of 2 is the first start plus a single restart, since starting makes the flag true
// again.
TEST(TavoServiceTest, DeadBackgroundChildIsRestartedWithinOnePass) {
  testing::LogCapture log;
  Harness h;
  h.service->set_legacy_token("legacy");
  h.login->after_login = [](TavoService& s) { s.set_background_flags(true, true, false); };
  h.jobs->on_poll = [&](TavoService& s) {
    if (h.jobs->polls == 2) h.launcher->alive = false;  // killed from outside
    if (h.jobs->polls == 4) s.stop();
    return 60;
  };
  h.service->run();
  EXPECT_EQ(h.launcher->count(BackgroundKind::kWebsocket), 2);
  EXPECT_TRUE(log.contains("Websocket Subprocess is not alive"));
  // The restarted child gets the same input as the first one, the legacy token alone.
  EXPECT_EQ(h.launcher->started.back().second, std::vector<std::string>{"legacy"});
}

// Whether monitoring runs is settled after the login. The flag is off then, so turning it on from
// a poll starts no child, even over several passes.
TEST(TavoServiceTest, MonitoringNeverStartsWhenOffAtLoginEvenIfTurnedOnLater) {
  Harness h;
  h.jobs->on_poll = [&](TavoService& s) {
    s.set_background_flags(true, true, true);  // a re-login turns monitoring on
    if (h.jobs->polls == 3) s.stop();
    return 60;
  };
  h.service->run();
  EXPECT_EQ(h.launcher->count(BackgroundKind::kMonitoring), 0);
}

// The websocket is on by default, but without a token the service logs the reason and carries on.
TEST(TavoServiceTest, WebsocketNeedsALegacyToken) {
  testing::LogCapture log;
  Harness h;
  h.stop_after_polls(1);
  h.service->run();
  EXPECT_EQ(h.launcher->count(BackgroundKind::kWebsocket), 0);
  EXPECT_TRUE(log.contains("No legacy token found, cannot start websocket loop"));
}

TEST(TavoServiceTest, MonitoringGetsConfigTokenAndInterval) {
  Harness h;
  h.service->set_jwt_token("jwt");
  // With the other two kinds switched off, monitoring is the only child, so its inputs are found
  // at index 0.
  h.login->after_login = [](TavoService& s) { s.set_background_flags(false, false, true); };
  h.stop_after_polls(1);
  h.service->run();
  ASSERT_EQ(h.launcher->count(BackgroundKind::kMonitoring), 1);
  auto& inputs = h.launcher->started[0].second;
  // This host comes from `read_server_config`; the API client was built with a different one, so a
  // mix-up would show here.
  EXPECT_EQ(nlohmann::json::parse(inputs.at(0))["serverHost"], "https://h");
  EXPECT_EQ(inputs.at(1), "jwt");
  EXPECT_EQ(inputs.at(2), "5");
}

TEST(TavoServiceTest, ExceptionInMainLoopIsLoggedAndFollowedByAPause) {
  testing::LogCapture log;
  Harness h;
  h.jobs->on_poll = [&](TavoService& s) -> int {
    // The second poll happens only if the loop survives the throw, and that poll is what ends the
    // run.
    if (h.jobs->polls == 1) throw std::runtime_error("boom");
    s.stop();
    return 60;
  };
  h.service->run();
  EXPECT_TRUE(log.contains("got exception in main loop boom"));
  EXPECT_EQ(h.jobs->polls, 2);
  auto sleeps = h.clock.sleeps();
  EXPECT_NE(std::find(sleeps.begin(), sleeps.end(), Millis(60s)), sleeps.end());
}

}  // namespace
}  // namespace tavo::core
