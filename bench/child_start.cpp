// Start of an agent child, from the parent's start_child to the child's first instruction of
// its own (its mode function setting the parent's event), for a child executed anew and for
// one forked by the child launcher. The executable is this benchmark, which links the whole
// agent, so its start-up costs what the agent's does.
//
// Run: build/release/bench/bench_child_start
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>

#include "platform/child_launcher.h"
#include "platform/child_process.h"
#include "platform/event.h"

namespace {

using namespace std::chrono_literals;
using tavo::platform::ChildSpec;
using tavo::platform::InterProcessEvent;

const bool kRegistered = [] {
  tavo::platform::register_child_mode("bench_first", [](tavo::platform::ChildContext& ctx) {
    if (ctx.event) ctx.event->set();
    return 0;
  });
  return true;
}();

void start_children(benchmark::State& state) {
  InterProcessEvent started;
  for (auto _ : state) {
    started.clear();
    ChildSpec spec{.mode = "bench_first"};
    spec.event = &started;
    auto begin = std::chrono::steady_clock::now();
    auto child = tavo::platform::start_child(spec);
    if (!child.ok() || !started.wait_real(10s)) {
      state.SkipWithError("the child did not start");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin)
                               .count());
    state.PauseTiming();
    (*child)->wait_for(10s);
    state.ResumeTiming();
  }
}

void BM_ChildStartExecuted(benchmark::State& state) { start_children(state); }
BENCHMARK(BM_ChildStartExecuted)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_ChildStartLaunched(benchmark::State& state) {
  auto launcher = tavo::platform::start_child_launcher();
  if (!launcher.ok()) {
    state.SkipWithError(launcher.message().c_str());
    return;
  }
  start_children(state);
  tavo::platform::stop_child_launcher();
}
BENCHMARK(BM_ChildStartLaunched)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace

int main(int argc, char** argv) {
  if (auto code = tavo::platform::dispatch_child_mode(argc, argv)) return *code;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
