#!/usr/bin/env bash
# Soak: an enrolled agent runs a stream of mixed jobs (execute with output, sleeps, server kills,
# time-outs) against the stand-in server for the given hours, while the whole agent (service and
# every child) is sampled: PSS, private memory, open descriptors and threads. At the end it
# prints the slope of each per hour, fitted over the samples after the warm-up (ten minutes, or
# the first fifth of a shorter run). Flat means no growth beyond noise. Every job is announced
# on the wake-up websocket and the poll interval is ten minutes, so the jobs follow one another
# at the agent's own pace; the end line counts the jobs that found no wake-up connection.
#   bash bench/soak.sh HOURS [agent binary]
#   TAVO_SOAK_SAMPLE_SECONDS=60 (default) sets the sampling interval.
set -euo pipefail
cd "$(dirname "$0")/.."
hours="${1:?usage: bench/soak.sh HOURS [agent binary]}"
binary=$(realpath "${2:-build/release/bin/tavo-agent}")
work=$(mktemp -d /tmp/tavo-soak.XXXXXX)
root="$work/agent"
mkdir -p "$root/bin"
cp "$binary" "$root/bin/tavo-agent"

/usr/bin/python3 -m devserver serve --state "$work/server" >"$work/server.log" 2>&1 &
server=$!
trap 'kill ${agent:-} $server 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 1 100); do
  grep -q "admin API" "$work/server.log" 2>/dev/null && break
  sleep 0.1
done
/usr/bin/python3 -m devserver init-agent --state "$work/server" --agent-root "$root" >/dev/null
# The wake-up websocket trusts the stand-in server's CA shipped into the root, so each queued job
# wakes the agent instead of waiting for its next poll.
printf '[DEFAULT]\ncert_store = certifi\nverify = True\n' >"$root/https_config.ini"

"$root/bin/tavo-agent" >"$work/agent.console" 2>&1 &
agent=$!
/usr/bin/python3 bench/soak.py --state "$work/server" --root "$root" --pid "$agent" \
  --hours "$hours" --interval "${TAVO_SOAK_SAMPLE_SECONDS:-60}"
