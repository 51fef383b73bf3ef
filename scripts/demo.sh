#!/usr/bin/env bash
# The agent's main job, end to end on this machine: installs what the build needs, builds the
# agent, lays out a fresh agent root (<root>/bin/tavo-agent) and starts it the way the service
# manager would:
#   1. without a connection file: the agent explains why it cannot run and stops;
#   2. with a connection file and deployment settings written by the stand-in server: the
#      agent enrols with the server on loopback, opens its wake-up websocket and carries out a
#      job that the server queues and wakes it for.
# Package and build output go to log files in the demo folder; they are shown when a step fails.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
work=$(mktemp -d /tmp/tavo-demo.XXXXXX)
stages=5

stage() { printf '\n== %s/%s %s\n' "$1" "$stages" "$2"; }

# Runs a noisy step with its output in a log file; on failure shows the end of the log.
quietly() {
  local log="$1"
  shift
  if ! "$@" >"$log" 2>&1; then
    echo "!! failed: $*"
    echo "!! the last lines of $log:"
    tail -n 40 "$log"
    exit 1
  fi
}

echo "TAVO Agent demo; every file it makes is in $work"

stage 1 "installing the build's packages from Debian and building libcurl from Debian's source (output: $work/install.log, $work/curl.log)"
quietly "$work/install.log" bash scripts/install-deps.sh
quietly "$work/curl.log" bash scripts/build-curl.sh
tail -n 1 "$work/curl.log"
echo "done"

stage 2 "building the agent (output: $work/build.log; a first build takes a few minutes)"
quietly "$work/build.log" cmake --preset release
quietly "$work/build.log.2" cmake --build --preset release --target tavo-agent
cat "$work/build.log.2" >>"$work/build.log" && rm -f "$work/build.log.2"
"$repo/build/release/bin/tavo-agent" --version

make_root() {
  mkdir -p "$1/bin"
  cp "$repo/build/release/bin/tavo-agent" "$1/bin/tavo-agent"
}

stage 3 "a fresh agent root without a connection file: $work/empty"
echo "An installed agent finds its connection file beside its bin/ folder. Here there is none:"
make_root "$work/empty"
set +e
"$work/empty/bin/tavo-agent" 2>&1 | sed 's/^/   | /'
status=${PIPESTATUS[0]}
set -e
echo "The agent stopped with exit status $status: a missing connection file is not a crash, so"
echo "the service manager does not restart it. The same reason is in $work/empty/log/."
if [ -e "$work/empty/current_action_json.txt" ]; then echo "!! watchdog file left behind"; fi

stage 4 "the stand-in server on loopback, a fresh agent root it configured, and one job"
# The server writes the connection file, deployment settings and its test CA into the agent
# root, starts the agent, prints the enrolment steps, waits for the wake-up websocket, queues
# a job of two actions (a short sleep, then a command that runs for a few seconds) and
# follows its live output and results.
set +e
/usr/bin/python3 -m devserver demo --agent-binary "$repo/build/release/bin/tavo-agent" \
  --agent-root "$work/agent" --state "$work/server" \
  --job '[{"command": "sleep", "sleepTime": 3, "maxRuntime": 120},
          {"command": "execute", "maxRuntime": 120,
           "arg1": "/bin/sh -c \"uname -a; id -un; for i in 1 2 3 4 5 6; do echo step $i of 6; sleep 1; done; df -h / >&2\""}]' \
  --timeout "${TAVO_DEMO_TIMEOUT:-150}"
status=$?
set -e
if [ "$status" -ne 0 ]; then
  echo "!! the stand-in server's demo ended with status $status"
  echo "!! the agent's log, $work/agent/log/core_service-INFO.log, ends with:"
  tail -n 40 "$work/agent/log/core_service-INFO.log" 2>/dev/null || true
  exit "$status"
fi

stage 5 "summary"
log="$work/agent/log/core_service-INFO.log"
errors=$(grep -c ' ERROR ' "$log" || true)
echo "The agent enrolled, carried out the job and stopped when the demo ended."
echo "  agent root:    $work/agent (program in bin/, identity and settings beside it)"
echo "  agent logs:    $work/agent/log/ (core_service-INFO.log is the service's log;"
echo "                 subprocess_*.log are the action and background children's)"
echo "  agent console: $work/agent-console.log"
echo "  server state:  $work/server"
echo "  errors logged: $errors"
if [ "$errors" -gt 0 ]; then grep ' ERROR ' "$log" | sed 's/^/   | /'; fi
if grep -q 'update_agent_self_test_file: Not Implemented' "$log"; then
  echo "  (the self-test file exists only on Windows: elsewhere the agent logs that line at start)"
fi
cat <<EOF

To go on by hand, start the server and the agent again and queue another job:
  scripts/tavoctl serve --state $work/server &
  $work/agent/bin/tavo-agent &
  scripts/tavoctl queue --state $work/server --command execute --arg1 'ls -l /' --follow
Stop the agent with kill %2 (an action still running is killed with it), the server with kill %1.
Everything the demo made goes away with: rm -rf $work
EOF
