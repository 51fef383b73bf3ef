#!/usr/bin/env bash
# Installs what the project needs, builds it and runs every test through CTest:
#   1. the release build with all unit, stand-in server and end-to-end tests;
#   2. the unit tests again under AddressSanitizer, LeakSanitizer and UBSan (preset `debug`),
#      where a report from any process, the agent's own children included, fails the run; with
#      TAVO_ASAN_E2E=1 the end-to-end tests too, side by side with the release ones;
#   3. the unit tests under ThreadSanitizer, since the service's state is shared between threads;
#   4. every fuzz target for a short time (TAVO_FUZZ_SECONDS, default 10 s each).
# Every preset is built once, one after the other, each build using both cores (ccache makes a
# rebuild cheap). The two end-to-end runs wait on real time far more than they compute, so they
# run side by side; the CPU-bound unit runs overlap nothing.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

# Compiler-cache entries are shared between clones of the repository: paths are taken
# relative to it.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"

timed() {
  local name="$1" start=$SECONDS
  shift
  "$@"
  echo "test.sh: $name took $((SECONDS - start)) s"
}

build() {
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1"
}

# Sanitizer reports of every process go to files, since the end-to-end tests do not show the
# agent's own output; the run fails when any file appears.
reports="$PWD/build/debug/sanitizer-reports"
sanitized() {
  ASAN_OPTIONS="log_path=$reports/asan:detect_leaks=1:strict_string_checks=1" \
  UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1:halt_on_error=1" \
  LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp:print_suppressions=0" \
    "$@"
}
check_reports() {
  if compgen -G "$reports/*" >/dev/null; then
    echo "test.sh: sanitizer reports:"
    for f in "$reports"/*; do
      echo "== $f"
      cat "$f"
    done
    return 1
  fi
}

timed "release build" build release
timed "ASan/UBSan build" build debug
if [ "${TAVO_SKIP_TSAN:-0}" != "1" ]; then
  timed "TSan build" build tsan
fi
timed "fuzz build" build fuzz

rm -rf "$reports"
mkdir -p "$reports"

timed "release unit and stand-in server tests" \
  ctest --preset release --output-on-failure -j2 -E '^e2e$'

# Each end-to-end run keeps its temporary agent roots apart from the other's.
end_to_end_side_by_side() {
  PYTEST_ADDOPTS="--basetemp=$PWD/build/debug/pytest" \
    sanitized ctest --preset debug --output-on-failure -R '^e2e$' >build/debug/e2e.log 2>&1 &
  local pid=$! release_status=0 sanitized_status=0
  PYTEST_ADDOPTS="--basetemp=$PWD/build/release/pytest" \
    ctest --preset release --output-on-failure -R '^e2e$' || release_status=$?
  wait "$pid" || sanitized_status=$?
  if [ "$sanitized_status" -ne 0 ]; then cat build/debug/e2e.log; fi
  echo "test.sh: end-to-end tests: release status $release_status, ASan/UBSan status $sanitized_status"
  [ "$release_status" -eq 0 ] && [ "$sanitized_status" -eq 0 ]
}
if [ "${TAVO_ASAN_E2E:-0}" = "1" ]; then
  timed "end-to-end tests, release and ASan/UBSan side by side" end_to_end_side_by_side
else
  timed "end-to-end tests" ctest --preset release --output-on-failure -R '^e2e$'
fi

# The stand-in server's tests are pure Python and ran once above.
timed "unit tests under ASan/UBSan" \
  sanitized ctest --preset debug --output-on-failure -j2 -E '^(devserver|e2e)$'
check_reports

if [ "${TAVO_SKIP_TSAN:-0}" != "1" ]; then
  # The tests of the stand-in server and the end-to-end tests run in the release build.
  timed "unit tests under TSan" \
    env TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    ctest --preset tsan --output-on-failure -j2 -E '^(devserver|e2e)$'
fi

timed "fuzzing" env TAVO_FUZZ_SKIP_BUILD=1 bash scripts/fuzz.sh "${TAVO_FUZZ_SECONDS:-10}"
echo "all tests passed"
