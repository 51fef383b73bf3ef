// What giving memory back before each wait costs: the release itself, and what a piece of
// work pays afterwards to map its code again, against the same work without a release.
//
//   build/release/bench/bench_idle_memory
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "platform/process_info.h"

namespace {

// A small piece of the work a process wakes for: a JSON record read and written.
std::string some_work() {
  auto record = nlohmann::json::parse(
      R"({"jobId": 1023, "actor": "service", "command": "execute", "arg1": "/bin/true",
          "maxRuntime": 3600, "files": [{"name": "a", "size": 12}]})");
  record["result"] = {{"returncode", 0}, {"output", std::string(200, 'x')}};
  return record.dump();
}

void BM_Release(benchmark::State& state) {
  tavo::platform::set_up_process_memory();
  for (auto _ : state) tavo::platform::release_idle_memory();
}
BENCHMARK(BM_Release);

void BM_WorkAfterRelease(benchmark::State& state) {
  tavo::platform::set_up_process_memory();
  for (auto _ : state) {
    state.PauseTiming();
    tavo::platform::release_idle_memory();
    state.ResumeTiming();
    benchmark::DoNotOptimize(some_work());
  }
}
BENCHMARK(BM_WorkAfterRelease);

void BM_WorkWithoutRelease(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(some_work());
}
BENCHMARK(BM_WorkWithoutRelease);

}  // namespace

BENCHMARK_MAIN();
