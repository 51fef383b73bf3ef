// Cost of turning a command text into arguments, for texts that are long and made only of
// forms the tokenizer and the environment expansion must look past: openings of references
// without their closing sign, and the "\sysnative\" rewrite. The time per byte should stay
// flat as the text grows (the complexity figure printed at the end is the fitted curve).
//
// Run: build/release/bench/bench_command_line
#include "actions/command_line.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

std::string repeated(std::string_view piece, std::size_t bytes) {
  std::string text;
  text.reserve(bytes + piece.size());
  while (text.size() < bytes) text += piece;
  return text;
}

std::optional<std::string> no_variables(const std::string&) { return std::nullopt; }

void BM_ExpandUnclosedBraces(benchmark::State& state) {
  const std::string text = repeated("${", static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(tavo::actions::expand_environment(text, false, no_variables));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ExpandUnclosedBraces)->RangeMultiplier(4)->Range(16 << 10, 4 << 20)->Complexity();

void BM_SplitSysnative(benchmark::State& state) {
  const std::string text = repeated("\\sysnative\\x", static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(tavo::actions::split_command_line(text));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_SplitSysnative)->RangeMultiplier(4)->Range(16 << 10, 4 << 20)->Complexity();

}  // namespace

BENCHMARK_MAIN();
