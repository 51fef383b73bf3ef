#!/usr/bin/env bash
# The agent's main job, end to end on this machine: builds the agent, lays out a fresh agent
# root (<root>/bin/tavo-agent), and starts it the way the service manager would.
#   1. without a connection file: the agent explains why it cannot run and stops;
#   2. with a connection file and deployment settings written by the stand-in server: the
#      agent reads them and starts to enrol with the server on loopback.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target tavo-agent

work=$(mktemp -d /tmp/tavo-demo.XXXXXX)
cleanup() {
  [ -n "${server_pid:-}" ] && kill "$server_pid" 2>/dev/null || true
  [ -n "${agent_pid:-}" ] && kill "$agent_pid" 2>/dev/null || true
}
trap cleanup EXIT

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

if [ -x devserver/tavoctl ]; then
  echo
  echo "== 2. the stand-in server on loopback and an agent root it configured: $work/agent"
  make_root "$work/agent"
  port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  devserver/tavoctl serve --state "$work/server" --port "$port" >"$work/server.log" 2>&1 &
  server_pid=$!
  for _ in $(seq 1 50); do
    devserver/tavoctl --state "$work/server" status >/dev/null 2>&1 && break
    sleep 0.2
  done
  devserver/tavoctl --state "$work/server" init-agent --agent-root "$work/agent"
  "$work/agent/bin/tavo-agent" &
  agent_pid=$!
  sleep "${TAVO_DEMO_SECONDS:-8}"
  kill -TERM "$agent_pid"
  wait "$agent_pid" || true
  agent_pid=
  echo "-- log/core_service-INFO.log:"
  cat "$work/agent/log/core_service-INFO.log"
  echo "-- what the server saw:"
  devserver/tavoctl --state "$work/server" agents || true
fi
echo
echo "demo files are in $work"
