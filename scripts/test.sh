#!/usr/bin/env bash
# Installs what the project needs, builds it and runs every test through CTest:
# the release build with all unit, stand-in server and end-to-end tests, then the unit tests
# once more under ThreadSanitizer, since the service's state is shared between threads.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

cmake --preset release >/dev/null
cmake --build --preset release
ctest --preset release --output-on-failure -j2

if [ "${TAVO_SKIP_TSAN:-0}" != "1" ]; then
  cmake --preset tsan >/dev/null
  cmake --build --preset tsan
  # The tests of the stand-in server and the end-to-end tests run once, in the release build.
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    ctest --preset tsan --output-on-failure -j2 -E '^(devserver|e2e)$'
fi
echo "all tests passed"
