#!/usr/bin/env bash
# The agent's main job, end to end on this machine: builds the agent, lays out a fresh agent
# root (<root>/bin/tavo-agent), and starts it the way the service manager would.
#   1. without a connection file: the agent explains why it cannot run and stops;
#   2. with a connection file and deployment settings written by the stand-in server: the
#      agent enrols with the server on loopback and carries out a job.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target tavo-agent

work=$(mktemp -d /tmp/tavo-demo.XXXXXX)
make_root() {
  mkdir -p "$1/bin"
  cp "$repo/build/release/bin/tavo-agent" "$1/bin/tavo-agent"
}

echo "== 1. a fresh agent root without a connection file: $work/empty"
make_root "$work/empty"
set +e
"$work/empty/bin/tavo-agent"
status=$?
set -e
echo "-- exit status: $status"
echo "-- log/core_service-INFO.log:"
cat "$work/empty/log/core_service-INFO.log"
if [ -e "$work/empty/current_action_json.txt" ]; then echo "!! watchdog file left behind"; fi

echo
echo "== 2. the stand-in server on loopback, a fresh agent root it configured, one job"
# The server writes the connection file, deployment settings and its test CA into the
# agent root, starts the agent, prints the enrolment steps, queues a job of two actions (a
# short sleep, then a command that runs for a few seconds) and follows its live output and
# results. The agent picks the job up at its next poll (within a
# minute).
set +e
/usr/bin/python3 -m devserver demo --agent-binary "$repo/build/release/bin/tavo-agent" \
  --agent-root "$work/agent" --state "$work/server" \
  --job '[{"command": "sleep", "sleepTime": 3, "maxRuntime": 120},
          {"command": "execute", "maxRuntime": 120,
           "arg1": "/bin/sh -c \"uname -a; id -un; for i in 1 2 3 4 5 6; do echo step $i of 6; sleep 1; done; df -h / >&2\""}]' \
  --timeout "${TAVO_DEMO_TIMEOUT:-150}"
status=$?
set -e
echo "-- demo status: $status"
echo "-- the agent's log/core_service-INFO.log:"
cat "$work/agent/log/core_service-INFO.log" 2>/dev/null || true
echo
echo "demo files are in $work"
