// Time of one state snapshot (running services, listening TCP and bound UDP ports with their
// owning processes, written to "saved_states") on a machine with 2,000 open sockets. The
// benchmark opens them itself before it measures: 1,000 listening TCP sockets and 1,000 bound
// UDP sockets on loopback, all owned by this process, so the owner search in /proc/*/fd has
// 2,000 socket descriptors to match besides the machine's own.
//
// Run:
//   build/release/bench/bench_state_snapshot --benchmark_repetitions=5
//       --benchmark_report_aggregates_only=true     (one command line)
// Aim: under 100 ms per snapshot.
#include "actions/state_snapshot.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <spdlog/spdlog.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "platform/listening_ports.h"

namespace {

constexpr int kSocketsPerKind = 1000;

class OpenSockets {
 public:
  OpenSockets() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < 2 * kSocketsPerKind + 256) {
      limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 2 * kSocketsPerKind + 256);
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    for (int i = 0; i < kSocketsPerKind; ++i) {
      open(SOCK_STREAM);
      open(SOCK_DGRAM);
    }
  }
  ~OpenSockets() {
    for (int fd : fds_) ::close(fd);
  }
  size_t count() const { return fds_.size(); }

 private:
  void open(int type) {
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      std::perror("socket");
      std::exit(1);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;  // any free port
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        (type == SOCK_STREAM && ::listen(fd, 1) != 0)) {
      std::perror("bind/listen");
      std::exit(1);
    }
    fds_.push_back(fd);
  }
  std::vector<int> fds_;
};

OpenSockets& sockets() {
  static OpenSockets s;
  return s;
}

void BM_ListeningPorts(benchmark::State& state) {
  sockets();
  size_t found = 0;
  for (auto _ : state) {
    auto tcp = tavo::platform::listening_ports(tavo::platform::PortProtocol::kTcp);
    auto udp = tavo::platform::listening_ports(tavo::platform::PortProtocol::kUdp);
    found = (tcp.ok() ? tcp->size() : 0) + (udp.ok() ? udp->size() : 0);
  }
  state.counters["sockets_open"] = static_cast<double>(sockets().count());
  state.counters["ports_listed"] = static_cast<double>(found);
}
BENCHMARK(BM_ListeningPorts)->Unit(benchmark::kMillisecond);

void BM_SaveState(benchmark::State& state) {
  sockets();
  char pattern[] = "/tmp/tavo-bench-state-XXXXXX";
  std::filesystem::path root = ::mkdtemp(pattern);
  for (auto _ : state) {
    auto saved = tavo::actions::save_state("bench", root, {});
    if (!saved.ok) state.SkipWithError(saved.message.c_str());
  }
  state.counters["sockets_open"] = static_cast<double>(sockets().count());
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_SaveState)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  spdlog::set_level(spdlog::level::warn);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
