#!/usr/bin/env bash
# Installs what the project needs, builds it and runs every test through CTest:
#   1. the release build with all unit, stand-in server and end-to-end tests;
#   2. the unit and end-to-end tests again under AddressSanitizer, LeakSanitizer and UBSan
#      (preset `debug`), where a report from any process, the agent's own children included,
#      fails the run (TAVO_ASAN_E2E=0 leaves out the end-to-end half);
#   3. the unit tests under ThreadSanitizer, since the service's state is shared between threads;
#   4. every fuzz target for a short time (TAVO_FUZZ_SECONDS, default 10 s each).
# The end-to-end runs wait on real time far more than they compute, so they run in the
# background while the sanitizer presets build and their unit tests run (at a lower priority, so the agents under test
# keep their pace). Every stage runs even when an earlier one failed, so one run shows every
# failure; the script fails at the end if any stage did.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

# Compiler-cache entries are shared between clones of the repository: paths are taken
# relative to it.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"

timed() {
  local name="$1" start=$SECONDS status=0
  shift
  "$@" || status=$?
  echo "test.sh: $name took $((SECONDS - start)) s"
  return "$status"
}

timed "libcurl (HTTP and HTTPS only)" bash scripts/build-curl.sh

build() {
  cmake --preset "$1" >/dev/null && cmake --build --preset "$1"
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

# Each stage's output is also kept in a log, so that the failures can be shown again at the
# end of the run, where a truncated CI log still has them.
logs="$PWD/build/logs"
rm -rf "$logs"
mkdir -p "$logs"
failed=()
failed_logs=()
stage_logs=()
stage() {
  local name="$1" log
  log="$logs/${1//[^A-Za-z0-9]/_}.log"
  shift
  stage_logs+=("$log")
  if ! timed "$name" "$@" 2>&1 | tee "$log"; then
    failed+=("$name")
    failed_logs+=("$log")
  fi
}

# Prints the output of every test that failed in a CTest log (its first 100 and last 200
# lines, where a test runner puts its summary), then CTest's list of them.
show_failures() {
  awk '
    function flush(  i) {
      for (i = 1; i <= n; i++) {
        if (i <= 100 || i > n - 200) print block[i]
        else if (i == 101) print "[... " n - 300 " lines ...]"
      }
      n = 0
    }
    /\*\*\*(Failed|Timeout|Exception)/ { flush(); showing = 1 }
    showing && /^ +Start +[0-9]+: / { flush(); showing = 0 }
    /^The following tests FAILED:/ { flush(); showing = 0; listing = 1 }
    showing { block[++n] = $0 }
    listing { print }
    END { flush() }
  ' "$1"
}

# Runs the end-to-end tests of a preset in the background, TAVO_E2E_JOBS files side by side
# (default 3); the output goes to a log that is shown when the run fails. Each test file keeps
# its temporary agent roots in its own folder of the preset's build tree.
e2e_pids=()
e2e_names=()
e2e_logs=()
end_to_end_in_background() {
  local preset="$1" log="build/$1/e2e.log"
  shift
  (
    start=$SECONDS
    status=0
    "$@" ctest --preset "$preset" --output-on-failure -L '^e2e$' -j"${TAVO_E2E_JOBS:-3}" \
      >"$log" 2>&1 || status=$?
    echo "test.sh: end-to-end tests ($preset) took $((SECONDS - start)) s" >>"$log"
    exit "$status"
  ) &
  e2e_pids+=($!)
  e2e_names+=("end-to-end tests ($preset)")
  e2e_logs+=("$log")
}

build_niced() {
  nice -n 10 cmake --preset "$1" >/dev/null && nice -n 10 cmake --build --preset "$1"
}

rm -rf "$reports"
mkdir -p "$reports"

stage "release build" build release
end_to_end_in_background release env
stage "release unit and stand-in server tests" \
  ctest --preset release --output-on-failure -j2 -LE '^e2e$'

stage "ASan/UBSan build" build_niced debug
if [ "${TAVO_ASAN_E2E:-1}" = "1" ]; then
  end_to_end_in_background debug sanitized
fi
if [ "${TAVO_SKIP_TSAN:-0}" != "1" ]; then
  stage "TSan build" build_niced tsan
fi
stage "fuzz build" build_niced fuzz

# The stand-in server's tests are pure Python and ran once above.
stage "unit tests under ASan/UBSan" \
  sanitized ctest --preset debug --output-on-failure -j2 -LE '^e2e$' -E '^devserver$'

if [ "${TAVO_SKIP_TSAN:-0}" != "1" ]; then
  # The tests of the stand-in server and the end-to-end tests run in the release build.
  stage "unit tests under TSan" \
    env TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    ctest --preset tsan --output-on-failure -j2 -LE '^e2e$' -E '^devserver$'
fi

stage "fuzzing" env TAVO_FUZZ_SKIP_BUILD=1 bash scripts/fuzz.sh "${TAVO_FUZZ_SECONDS:-10}"

for i in "${!e2e_pids[@]}"; do
  if wait "${e2e_pids[$i]}"; then
    tail -n 3 "${e2e_logs[$i]}"
  else
    cat "${e2e_logs[$i]}"
    failed+=("${e2e_names[$i]}")
    failed_logs+=("${e2e_logs[$i]}")
  fi
done
# Reports of the sanitized end-to-end run arrive only once it has ended.
check_reports || failed+=("sanitizer reports")

echo "test.sh: the stages' times (the end-to-end runs beside the others):"
grep -h '^test.sh: .* took [0-9]* s$' "${stage_logs[@]}" "${e2e_logs[@]}" || true
echo "test.sh: the whole run took $SECONDS s"

if [ "${#failed[@]}" -gt 0 ]; then
  for log in "${failed_logs[@]}"; do
    echo "test.sh: failures in $log:"
    show_failures "$log"
  done
  printf 'test.sh: failed: %s\n' "${failed[@]}"
  exit 1
fi
echo "all tests passed"
