#!/usr/bin/env bash
# Builds the fuzz targets (preset `fuzz`: clang, libFuzzer, AddressSanitizer, UBSan) and runs
# each for the given seconds (default 20), as many at once as there are cores.
#
#   scripts/fuzz.sh                 # every target, 20 s each
#   scripts/fuzz.sh 3600 ini jwt_claims   # chosen targets, an hour each
#
# Each target starts from its seed corpus in fuzz/corpus/<target>/ plus what earlier runs found
# (kept in build/fuzz/corpus/<target>/). A crash leaves its input in
# build/fuzz/artifacts/<target>/ and makes the script fail; rerun it with
# build/fuzz/fuzz/fuzz_<target> <file>.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-20}"
shift || true

if [ "${TAVO_FUZZ_SKIP_BUILD:-0}" != "1" ]; then
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz
fi

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for dir in fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi

jobs="${TAVO_FUZZ_JOBS:-$(nproc)}"
out=build/fuzz/runs
mkdir -p "$out"

run_one() {
  local target="$1" seconds="$2"
  local corpus="build/fuzz/corpus/$target" artifacts="build/fuzz/artifacts/$target"
  mkdir -p "$corpus" "$artifacts"
  # Leaks count as failures; allocations above 256 MiB are reported as the bug they would be.
  if ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:symbolize=1" \
     UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
     "build/fuzz/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
       -malloc_limit_mb=256 -max_len=65536 -print_final_stats=1 \
       -artifact_prefix="$artifacts/" "$corpus" "fuzz/corpus/$target" \
       >"build/fuzz/runs/$target.log" 2>&1; then
    local runs
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "build/fuzz/runs/$target.log" \
           | grep -o '[0-9]*$' || echo "?")
    echo "fuzz: $target ok (${seconds} s, $runs runs)"
  else
    echo "fuzz: $target FAILED, see build/fuzz/runs/$target.log and $artifacts/"
    tail -n 40 "build/fuzz/runs/$target.log"
    return 1
  fi
}
export -f run_one

printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$1" "$2"' _ {} "$seconds"
echo "fuzz: all ${#targets[@]} targets clean"
