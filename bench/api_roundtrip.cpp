// Cost of one signed agent API round trip over HTTPS on loopback, and of the per-request session
// set-up (fresh curl handle, CA bundle parse, DNS lookup) with and without the shared caches.
//
// Run (the build tree's bench binary; it starts the stand-in server itself through
// /usr/bin/python3 from this source tree and stops it afterwards):
//   build/release/bench/bench_api_roundtrip --benchmark_repetitions=10
//       --benchmark_report_aggregates_only=true     (one command line)
// Or against a running stand-in server: TAVO_BENCH_AGENT_ROOT=<agent root written by
// "tavoctl init-agent"> build/release/bench/bench_api_roundtrip
//
// Each request is GET latest_version: a signed reply that needs no session token. The agent
// root's CA file is padded with the system's roots so parsing it costs what the shipped bundle
// costs (about 140 certificates).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <spdlog/spdlog.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "config/connection_file.h"
#include "config/deployment.h"
#include "net/api_service.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace tavo::net;
using namespace tavo::config;
using namespace tavo::identity;

constexpr char kLatest[] =
    "/tavo-agent-api-jwt/rest/{org_uuid}/{agent_uuid}/auth/latest_version"
    "?hostname=bench&version=2.4.2.89&os=linux&osversion=12&arch=x86_64";

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs a program with its output appended to `log`, so the figures stay readable.
int run(const std::vector<std::string>& args, const fs::path& log, bool wait,
        pid_t* pid_out = nullptr) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  if (pid_out) *pid_out = pid;
  if (!wait) return 0;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The stand-in server and an agent root for it, for the life of the process.
class StandIn {
 public:
  StandIn() {
    if (const char* given = std::getenv("TAVO_BENCH_AGENT_ROOT")) {
      root_ = given;
      return;
    }
    fs::path repo = TAVO_SOURCE_DIR;
    char pattern[] = "/tmp/tavo-bench-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    root_ = dir_ / "agent";
    std::string state = (dir_ / "state").string();
    fs::current_path(repo);
    fs::path log = dir_ / "devserver.out";
    run({"/usr/bin/python3", "-m", "devserver", "serve", "--state", state}, log, false, &server_);
    for (int i = 0;
         i < 300 &&
         read_text(dir_ / "state" / "server.json").find("\"running\": true") == std::string::npos;
         ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (run({"/usr/bin/python3", "-m", "devserver", "init-agent", "--state", state, "--agent-root",
             root_.string()},
            log, true) != 0) {
      std::fprintf(stderr, "the stand-in server did not start; see %s\n", log.c_str());
      stop();
      std::exit(1);
    }
    // Pad the test CA file to the size of a real public-roots bundle.
    std::ofstream(root_ / "devserver_ca.pem", std::ios::app)
        << read_text("/etc/ssl/certs/ca-certificates.crt");
  }
  ~StandIn() { stop(); }
  const fs::path& root() const { return root_; }

 private:
  void stop() {
    if (server_ > 0) {
      ::kill(server_, SIGTERM);
      ::waitpid(server_, nullptr, 0);
      server_ = 0;
    }
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  fs::path dir_, root_;
  pid_t server_ = 0;
};

StandIn& stand_in() {
  static StandIn instance;
  return instance;
}

std::unique_ptr<tavo::net::TavoApiService> make_client(
    std::shared_ptr<tavo::net::HttpTransport> transport) {
  const fs::path& root = stand_in().root();
  tavo::config::load_deployment_settings(root);
  tavo::config::ConnectionConfig config = get_config(root);
  json server_config = {{"serverHost", config.server_host.value_or("")},
                        {"org_uuid", config.username.value_or("")},
                        {"agent_uuid", "00000000-0000-0000-0000-0000000000be"},
                        {"agent_root_directory", root.string()}};
  return std::make_unique<tavo::net::TavoApiService>(
      server_config, json::object(), tavo::net::ApiServiceEnvironment{.transport = transport});
}

// state.range(0): DNS cache shared; state.range(1): parsed CA store shared.
void BM_SignedRoundTrip(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  auto transport = std::make_shared<tavo::net::CurlHttpClient>(tavo::net::CurlHttpClientOptions{
      .share_dns_cache = state.range(0) != 0, .cache_ca_store = state.range(1) != 0});
  auto api = make_client(transport);
  for (auto _ : state) {
    tavo::net::ApiResponse r = api->request("GET", kLatest, {.log_level = spdlog::level::debug});
    if (!r.ok) {
      state.SkipWithError(r.error.value_or("request failed").c_str());
      break;
    }
  }
}
BENCHMARK(BM_SignedRoundTrip)
    ->ArgNames({"dns_shared", "ca_cached"})
    ->Args({1, 1})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({0, 0})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// The parts of a request's set-up that happen before any byte is sent: reading the settings
// file anew and expanding the URL.
void BM_SessionSettingsAndUrl(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  auto api = make_client(tavo::net::default_http_transport());
  for (auto _ : state) {
    benchmark::DoNotOptimize(tavo::net::get_configured_session(stand_in().root()));
    benchmark::DoNotOptimize(api->url_expand(kLatest, spdlog::level::debug));
  }
}
BENCHMARK(BM_SessionSettingsAndUrl)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
