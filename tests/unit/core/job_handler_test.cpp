#include "core/job_handler.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/log_capture.h"
#include "core/service_fakes.h"
#include "core/tavo_service.h"
#include "support/api_test_support.h"

namespace tavo::core {
namespace {

using namespace std::chrono_literals;
using net::HttpRequest;
using net::HttpResult;
using testing::Gate;
using testing::NoCertStore;
using testing::NoChildren;
using testing::signer;
using json = nlohmann::ordered_json;
using ::testing::Contains;
using ::testing::EndsWith;

constexpr char kServerTime[] = "2024-05-01T10:00:00+00:00";

json action(long long job, long long task, long long hardware, const std::string& command,
            std::optional<std::string> execute_at = kServerTime,
            const std::string& actor = "service") {
  json record = {{"jobId", job},
                 {"jobTaskId", task},
                 {"jobTaskHardwareId", hardware},
                 {"actionId", 1},
                 {"stackPosition", 1},
                 {"actor", actor},
                 {"command", command},
                 {"guiAction", command},
                 {"maxRuntime", 3600},
                 {"serverTime", kServerTime}};
  if (execute_at) record["executeAt"] = *execute_at;
  return record;
}

// A record as the handler reads it where it arrives.
ActionRecord typed(const json& record) {
  auto parsed = parse_action_record(record);
  EXPECT_TRUE(parsed.ok()) << parsed.message();
  return parsed.ok() ? *parsed : ActionRecord{};
}

json nothing_todo(std::optional<std::string> execute_at = kServerTime) {
  return action(0, 0, 0, "nothing todo", execute_at);
}

// The job endpoints of the agent API, answering signed. `next_job` gets the posted running-jobs
// list, `next_action` the ids of the path ("5/6/7"); both are set before any handler runs.
class JobServer {
 public:
  std::function<json(const json& running)> next_job = [](const json&) { return nothing_todo(); };
  std::function<json(const std::string& ids)> next_action = [](const std::string& ids) {
    json finish = nothing_todo();
    finish["actor"] = "finish";
    finish["command"] = "finish";
    return finish;
  };

  std::optional<std::string> raw_next_job;  // answers getNextJob with this text as it is

  HttpResult answer(const HttpRequest& request) {
    std::string endpoint = endpoint_of(request.url);
    json body = request.body ? json::parse(*request.body, nullptr, false) : json();
    {
      std::lock_guard lock(mu_);
      calls_.push_back({endpoint, request.url, body});
    }
    json reply = {{"ok", true}};
    if (endpoint == "getNextJob" && raw_next_job) {
      return test_support::ok_result(signer().reply(200, *raw_next_job));
    }
    if (endpoint == "getNextJob") {
      reply = next_job(body);
    } else if (endpoint == "getNextActionForJob") {
      reply = next_action(request.url.substr(request.url.find(endpoint) + endpoint.size() + 1));
    }
    return test_support::ok_result(signer().reply(200, reply.dump()));
  }

  int count(const std::string& endpoint) const {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count_if(calls_.begin(), calls_.end(),
                                          [&](const Call& c) { return c.endpoint == endpoint; }));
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

 private:
  struct Call {
    std::string endpoint;
    std::string url;
    json body;
  };

  static std::string endpoint_of(const std::string& url) {
    size_t begin = url.find("/api/");
    if (begin == std::string::npos) return url;
    begin += 5;
    return url.substr(begin, url.find_first_of("/?", begin) - begin);
  }

  mutable std::mutex mu_;
  std::vector<Call> calls_;
};

class AlwaysLoggedIn : public Login {
 public:
  void init_jwt_data(TavoService&) override {}
  bool try_to_login(TavoService& service, bool) override {
    service.set_service_state("run");
    return true;
  }
  bool check_jwt_expired(TavoService&, int) override { return true; }
  std::optional<std::string> decrypt_payload(const nlohmann::json&) override { return plain_text; }

  std::optional<std::string> plain_text;  // what every encrypted payload opens to
};

class RecordingWatchdog : public core::Watchdog {
 public:
  void update_watchdog_file(const std::string& phase, std::optional<int> seconds) override {
    std::lock_guard lock(mu_);
    entries_.push_back(phase + " " + (seconds ? std::to_string(*seconds) : "default"));
  }
  void delete_watchdog_file() override {}
  std::vector<std::string> entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> entries_;
};

// Holds the service's main loop in its first pass until the test ends, so that the service runs
// (API client made, not stopping) while the tests drive the real job handlers themselves.
class HeldMainLoop : public JobScheduler {
 public:
  int call_server_for_next_job(TavoService& service) override {
    {
      std::unique_lock lock(mu_);
      entered_ = true;
      cv_.notify_all();
      cv_.wait(lock, [this] { return released_; });
    }
    service.stop();
    return 60;
  }
  void kill_running_actions() override { handlers.kill_running_actions(); }

  void wait_until_entered() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return entered_; });
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

  JobHandlers handlers;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool released_ = false;
};

// A running service in virtual time whose API client talks to a JobServer. Handler threads are
// real; the harness opens the gate and waits for them before the fakes go away.
struct Harness {
  test_support::TrustedKeyScope trust{signer()};
  // The agent root: the result spool and the settings files go here, not into the build tree.
  test_support::TempDir root;
  FakeClock clock;
  JobServer server;
  Gate gate;
  std::shared_ptr<test_support::FakeTransport> transport =
      std::make_shared<test_support::FakeTransport>(
          [this](const HttpRequest& r) { return server.answer(r); });
  HeldMainLoop* jobs = nullptr;
  AlwaysLoggedIn* login = nullptr;
  RecordingWatchdog* watchdog = nullptr;
  std::vector<std::shared_ptr<JobHandler>> idle;  // registered, never started
  std::unique_ptr<TavoService> service;
  std::thread main_thread;

  Harness() {
    ServiceParts parts;
    parts.clock = &clock;
    parts.agent_root = root.path();
    parts.create_api_service = [this] {
      return std::make_shared<net::TavoApiService>(
          json{{"serverHost", "https://127.0.0.1:9"}, {"agent_root_directory", root.path()}},
          json::object(), net::ApiServiceEnvironment{.transport = transport, .clock = &clock});
    };
    parts.read_server_config = [] { return ServerConfig{{"serverHost", "https://127.0.0.1:9"}}; };
    auto l = std::make_unique<AlwaysLoggedIn>();
    login = l.get();
    parts.login = std::move(l);
    auto j = std::make_unique<HeldMainLoop>();
    jobs = j.get();
    parts.jobs = std::move(j);
    auto w = std::make_unique<RecordingWatchdog>();
    watchdog = w.get();
    parts.watchdog = std::move(w);
    parts.cert_store = std::make_unique<NoCertStore>();
    parts.background = std::make_unique<NoChildren>();
    service = std::make_unique<TavoService>(std::move(parts));
    // spdlog's registry is made on first use inside the uninstrumented library; made here, the
    // thread sanitizer sees it exist before the other threads.
    spdlog::default_logger();
    main_thread = std::thread([this] { service->run(); });
    jobs->wait_until_entered();
    clock.clear_sleeps();
  }

  ~Harness() {
    gate.open();
    for (const auto& h : idle) handlers().remove_job_handler(h.get());
    EXPECT_TRUE(eventually([this] { return handlers().size() == 0; }));
    jobs->release();
    main_thread.join();
  }

  JobHandlers& handlers() { return jobs->handlers; }
  int poll() { return handlers().call_server_for_next_job(*service); }

  std::shared_ptr<JobHandler> handler(const std::string& name = "JobHandler-test") {
    return std::make_shared<JobHandler>(*service, handlers(), name);
  }
  // A handler on the list that holds the ids of `record` and has no thread.
  std::shared_ptr<JobHandler> idle_handler(const json& record) {
    auto h = handler("JobHandler-idle");
    h->process(typed(record));
    handlers().add_job_handler(h);
    idle.push_back(h);
    return h;
  }

  // Waits in real time for what other threads do; false after ten seconds.
  static bool eventually(const std::function<bool()>& condition) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
};

TEST(JobHandlerTest, ARecordMoreThanTenSecondsAheadWaitsUnlessItIsASleep) {
  // A record that runs now is refused for its budget (maxRuntime 29), which shows without a
  // child that it went to the action path: a result and a 60-second pause.
  struct Case {
    const char* command;
    std::optional<std::string> execute_at;
    int wait;
    bool runs;
  };
  const Case cases[] = {
      {"execute", "2024-05-01T10:00:30+00:00", 30, false},
      {"execute", "2024-05-01T12:00:30+02:00", 30, false},  // the same instant, another offset
      {"execute", "2024-05-01T10:00:10+00:00", 60, true},   // 10 seconds is not "more than 10"
      {"execute", "2024-05-01T09:59:00+00:00", 60, true},   // already due
      {"execute", std::nullopt, 60, true},                  // missing: now
      {"sleep", "2024-05-01T10:00:30+00:00", 60, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " at " + c.execute_at.value_or("None"));
    testing::LogCapture log;
    Harness h;
    json record = action(5, 6, 7, c.command, c.execute_at);
    record["maxRuntime"] = 29;
    auto handler = h.handler();
    EXPECT_EQ(handler->process(typed(record)), c.wait);
    EXPECT_FALSE(handler->finish_job());
    ASSERT_EQ(h.server.count("sendLastActionResult"), c.runs ? 1 : 0);
    if (c.runs) {
      EXPECT_EQ(h.server.bodies("sendLastActionResult")[0]["error_code"], "ACTION_TIMEOUT");
    } else {
      EXPECT_TRUE(log.contains("command service/execute start in 30 - sleep first"));
    }
  }
}

TEST(JobHandlerTest, NothingTodoWaitsItsDelayButAtLeastOneSecond) {
  struct Case {
    const char* execute_at;
    int wait;
  };
  for (auto c : {Case{"2024-05-01T10:00:45+00:00", 45}, Case{kServerTime, 1},
                 Case{"2024-05-01T09:59:55+00:00", 1}}) {
    SCOPED_TRACE(c.execute_at);
    testing::LogCapture log;
    Harness h;
    auto handler = h.handler();
    EXPECT_EQ(handler->process(typed(nothing_todo(c.execute_at))), c.wait);
    // The server's "nothing todo" carries ids 0: the handler ends after it.
    EXPECT_TRUE(handler->finish_job());
    EXPECT_EQ(handler->job_ids(), std::nullopt);
    EXPECT_EQ(h.server.count("sendLastActionResult"), 0);
    if (c.wait == 45) {
      EXPECT_TRUE(log.contains("nothing todo, wait 45 seconds 0/0/0 finish: True"));
    }
  }
}

TEST(JobHandlerTest, SetWaitingTimeTakesEffectAtOnceAndForTheNextPoll) {
  Harness h;
  json record = action(5, 6, 7, "set_waiting_time", "2024-05-01T10:00:30+00:00");
  record["maxRuntime"] = 300;
  EXPECT_EQ(h.handler()->process(typed(record)), 0);  // the start delay does not hold it back
  EXPECT_EQ(h.service->waiting_time(), 300);
  EXPECT_EQ(h.server.count("sendLastActionResult"), 0);
  EXPECT_EQ(h.poll(), 300);
}

TEST(JobHandlerTest, FinishClearsTheIdsAndEndsTheJob) {
  testing::LogCapture log;
  Harness h;
  auto handler = h.handler();
  handler->process(typed(action(5, 6, 7, "execute", "2024-05-01T10:00:30+00:00")));
  EXPECT_EQ(handler->job_ids(), json::parse(R"({"jobId":5,"jobTaskId":6,"jobTaskHardwareId":7})"));
  EXPECT_FALSE(handler->finish_job());

  EXPECT_EQ(handler->process(typed(action(5, 6, 7, "finish", kServerTime, "finish"))), 60);
  EXPECT_TRUE(handler->finish_job());
  EXPECT_EQ(handler->job_ids(), std::nullopt);
  EXPECT_TRUE(log.contains("finish command received"));
  EXPECT_EQ(h.server.count("sendLastActionResult"), 0);
}

TEST(JobHandlerTest, AJobHoldsItsIdsUntilFinishClearsThemAndEndsTheHandler) {
  testing::LogCapture log;
  Harness h;
  h.server.next_job = [](const json&) {
    return action(5, 6, 7, "execute", "2024-05-01T10:00:30+00:00");
  };
  auto finish = h.server.next_action;
  h.server.next_action = [&h, finish](const std::string& ids) {
    h.gate.wait();
    return finish(ids);
  };
  EXPECT_EQ(h.poll(), 60);
  ASSERT_TRUE(Harness::eventually([&] { return h.server.count("getNextActionForJob") == 1; }));
  // Between the deferred record and the next fetch the job is on the running-jobs list.
  EXPECT_EQ(h.handlers().get_all_job_ids(),
            json::parse(R"([{"jobId":5,"jobTaskId":6,"jobTaskHardwareId":7}])"));
  h.gate.open();
  ASSERT_TRUE(Harness::eventually([&] { return h.handlers().size() == 0; }));

  EXPECT_EQ(h.handlers().get_all_job_ids(), json::array());
  EXPECT_TRUE(log.contains("finish command received"));
  EXPECT_TRUE(log.contains("JobHandler finished"));
  EXPECT_THAT(h.server.urls("getNextActionForJob").at(0), EndsWith("/getNextActionForJob/5/6/7"));
  EXPECT_EQ(h.server.count("getNextJob"), 1);
  EXPECT_EQ(h.server.count("sendLastActionResult"), 0);
  EXPECT_THAT(h.clock.sleeps(), Contains(Millis(30s)));  // the start delay, in virtual time
}

TEST(JobHandlersTest, ElevenRegisteredHandlersHoldOffThePollWhichPrunesTheEndedOnes) {
  testing::LogCapture log;
  Harness h;
  for (int i = 0; i < 4; ++i) h.idle_handler(nothing_todo());  // ended, still listed
  h.server.next_job = [&h](const json&) {
    h.gate.wait();
    return nothing_todo();
  };
  // Up to ten registered handlers, each pass starts one more.
  for (size_t registered = 4; registered <= 10; ++registered) {
    EXPECT_EQ(h.poll(), 60);
    EXPECT_EQ(h.handlers().size(), registered + 1);
  }
  EXPECT_FALSE(log.contains("too many job handlers"));

  EXPECT_EQ(h.poll(), 60);
  EXPECT_EQ(log.count("call_server: too many job handlers running, waiting for next step"), 1u);
  EXPECT_EQ(h.handlers().size(), 7u);  // the four ended ones went, the seven live ones stay

  EXPECT_EQ(h.poll(), 60);
  EXPECT_EQ(h.handlers().size(), 8u);
  EXPECT_EQ(log.count("too many job handlers"), 1u);
}

TEST(JobHandlerTest, AnswerNamingAHardwareIdThatALiveHandlerHoldsIsAlreadyProcessed) {
  struct Case {
    long long job, task, hardware;
    bool already;
  };
  for (auto c : {Case{5, 6, 7, true}, Case{9, 10, 7, true}, Case{0, 0, 7, true},
                 Case{-1, 6, 7, false}, Case{5, 6, 8, false}}) {
    SCOPED_TRACE(fmt::format("{}/{}/{}", c.job, c.task, c.hardware));
    testing::LogCapture log;
    Harness h;
    h.idle_handler(action(5, 6, 7, "execute", "2024-05-01T10:00:30+00:00"));
    h.server.next_job = [c](const json&) { return action(c.job, c.task, c.hardware, "execute"); };
    auto fetched = h.handler()->call_get_next_job();
    EXPECT_TRUE(fetched.ok);
    EXPECT_EQ(fetched.already_processed, c.already);
    EXPECT_EQ(h.server.bodies("getNextJob").at(0),
              json::parse(R"([{"jobId":5,"jobTaskId":6,"jobTaskHardwareId":7}])"));
    EXPECT_TRUE(log.contains(fmt::format("getNextJob: jobId {} already in other jobs: {}", c.job,
                                         c.already ? "True" : "False")));
  }
}

TEST(JobHandlerTest, AHandlerGivenAJobAnotherHoldsEndsWithoutRunningIt) {
  testing::LogCapture log;
  Harness h;
  h.idle_handler(action(5, 6, 7, "execute", "2024-05-01T10:00:30+00:00"));
  h.server.next_job = [](const json&) { return action(5, 6, 7, "execute"); };
  EXPECT_EQ(h.poll(), 60);
  ASSERT_TRUE(Harness::eventually([&] { return h.handlers().size() == 1; }));

  EXPECT_TRUE(log.contains("JobHandler: job 5 already processed"));
  EXPECT_EQ(log.count("new action:"), 1u);  // the holder's own record only
  EXPECT_EQ(h.server.count("getNextActionForJob"), 0);
  EXPECT_EQ(h.server.count("sendLastActionResult"), 0);
}

TEST(JobHandlerTest, AReplyNestedTooDeepIsRefusedLikeAnyUnreadableOne) {
  const std::string lists = std::string(50000, '[') + std::string(50000, ']');
  const std::string record =
      R"({"jobId": 5, "jobTaskId": 6, "jobTaskHardwareId": 7, "command": "execute", "actor": )" +
      lists + "}";
  for (const std::string& body : {lists, record}) {
    SCOPED_TRACE(body.substr(0, 40));
    testing::LogCapture log;
    Harness h;
    h.server.raw_next_job = body;
    EXPECT_EQ(h.poll(), 60);
    ASSERT_TRUE(Harness::eventually([&] { return h.handlers().size() == 0; }));
    EXPECT_TRUE(log.contains("getNextJob response does not contain jobId"));
    EXPECT_TRUE(log.contains("Error in call_get_next_job"));
    EXPECT_FALSE(log.contains("new action:"));
    // The log shows an excerpt of such a body, not all 100 KB of it.
    for (const auto& line : log.lines()) EXPECT_LT(line.size(), 8u * 1024) << line.substr(0, 80);
  }
}

TEST(JobHandlerTest, ARecordWithAnUnreadableFieldIsAnsweredWithTheReasonAndRunsNothing) {
  struct Case {
    const char* field;
    json value;
    const char* msg;
  };
  const Case cases[] = {
      {"maxRuntime", json(INT64_MIN),
       "Invalid action record: maxRuntime: -9223372036854775808 is not a whole number from "
       "-2147483648 to 2147483647"},
      {"maxRuntime", json::parse("9.3e9"),
       "Invalid action record: maxRuntime: 9300000000.0 is not a whole number from -2147483648 "
       "to 2147483647"},
      {"actor", 5, "Invalid action record: actor: 5 is not a text"},
      {"executeAt", 1714557600, "Invalid action record: executeAt: 1714557600 is not a text"},
      {"actor", nullptr, "Invalid action record: actor is missing"},
      // The result address needs the command too: the refusal is logged, not sent.
      {"command", nullptr, "Invalid action record: command is missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " " + c.value.dump());
    testing::LogCapture log;
    Harness h;
    h.server.next_job = [&c](const json&) {
      json record = action(5, 6, 7, "execute");
      if (c.value.is_null()) {
        record.erase(c.field);
      } else {
        record[c.field] = c.value;
      }
      return record;
    };
    auto handler = h.handler();
    auto fetched = handler->call_get_next_job();
    ASSERT_TRUE(fetched.ok);
    EXPECT_EQ(handler->process_fetched(fetched), 60);
    EXPECT_FALSE(handler->finish_job());
    EXPECT_EQ(handler->job_ids(),
              json::parse(R"({"jobId":5,"jobTaskId":6,"jobTaskHardwareId":7})"));
    EXPECT_TRUE(log.contains(c.msg));
    EXPECT_FALSE(log.contains("action_subprocess started"));
    if (std::string(c.field) == "command") {
      EXPECT_EQ(h.server.count("sendLastActionResult"), 0);
      continue;
    }
    ASSERT_EQ(h.server.count("sendLastActionResult"), 1);
    json body = h.server.bodies("sendLastActionResult")[0];
    EXPECT_EQ(body["msg"], c.msg);
    EXPECT_EQ(body["ok"], false);
    EXPECT_EQ(body[c.field], c.value);  // the record goes back as it came
  }
}

TEST(JobHandlerTest, ARecordWithUnreadableIdsIsNeitherRunNorAnsweredAndEndsTheJob) {
  for (const char* field : {"jobId", "jobTaskHardwareId"}) {
    SCOPED_TRACE(field);
    testing::LogCapture log;
    Harness h;
    json record = action(5, 6, 7, "execute");
    record[field] = json::parse("7e27");
    h.server.next_job = [record](const json&) { return record; };
    h.server.next_action = [record](const std::string&) { return record; };
    auto handler = h.handler();
    EXPECT_FALSE(handler->call_get_next_job().ok);
    EXPECT_TRUE(log.contains(std::string("getNextJob returned a record without readable ids: ") +
                             field + ": 7e+27 is not a number"));

    handler->process(typed(action(5, 6, 7, "execute", "2024-05-01T10:00:30+00:00")));
    auto fetched = handler->call_get_next_action_for_job();
    ASSERT_TRUE(fetched.ok);
    EXPECT_EQ(handler->process_fetched(fetched), 60);
    EXPECT_TRUE(handler->finish_job());
    EXPECT_EQ(handler->job_ids(), std::nullopt);
    EXPECT_EQ(h.server.count("sendLastActionResult"), 0);
  }
}

TEST(JobHandlerTest, TheDecryptedPayloadNamesTheRealActionButCannotTurnLoggingBackOn) {
  testing::LogCapture log;
  Harness h;
  h.login->plain_text = R"({"actor": "service", "command": "reboot", "disable_logging": false,
      "encrypted_payload": false, "jobId": 99, "secret": "s"})";
  json record = action(5, 6, 7, "execute");
  record["encrypted_payload"] = {{"ciphertext", "c2VhbGVk"}};
  // The child is this test binary, which has no action mode: it ends at once without a result,
  // and the handler reports the record it gave the child.
  EXPECT_EQ(h.handler()->process(typed(record)), 10);

  EXPECT_THAT(h.watchdog->entries(), Contains("reboot 3570"));
  ASSERT_EQ(h.server.count("sendLastActionResult"), 1);
  json body = h.server.bodies("sendLastActionResult")[0];
  EXPECT_EQ(body["command"], "reboot");
  EXPECT_EQ(body["disable_logging"], true);
  EXPECT_EQ(body["encrypted_payload"], json::object());
  EXPECT_EQ(body["jobId"], 5);
  EXPECT_EQ(body["maxRuntime"], 3570);
  EXPECT_EQ(body["error_code"], "ACTION_CRASHED");
  EXPECT_THAT(body["msg"].get<std::string>(), ::testing::HasSubstr(":service/reboot exited with"));
  EXPECT_TRUE(log.contains(":service/reboot returned with exitcode"));
}

TEST(JobHandlerTest, ADecryptedFieldOfTheWrongTypeIsRefusedWithoutShowingItsValue) {
  testing::LogCapture log;
  Harness h;
  h.login->plain_text = R"({"maxRuntime": "secret-value"})";
  json record = action(5, 6, 7, "execute");
  record["encrypted_payload"] = {{"ciphertext", "c2VhbGVk"}};
  EXPECT_EQ(h.handler()->process(typed(record)), 60);
  ASSERT_EQ(h.server.count("sendLastActionResult"), 1);
  EXPECT_EQ(h.server.bodies("sendLastActionResult")[0]["msg"],
            "Invalid action record: decrypted field maxRuntime");
  EXPECT_FALSE(log.contains("secret-value"));
  EXPECT_FALSE(log.contains("action_subprocess started"));
}

}  // namespace
}  // namespace tavo::core
