#!/usr/bin/env bash
# Memory of the idle service in its main loop: starts the stand-in server, lets a fresh agent
# enrol with the wake-up websocket and monitoring switched on, waits until the service sleeps
# between polls and prints RSS, PSS and private anonymous memory of the service and of each of
# its children (/proc/<pid>/status and smaps_rollup). Then measures, three times, the time from
# a wake-up frame leaving the stand-in server to the agent's next poll arriving there.
#   bash bench/footprint.sh [agent binary]
set -euo pipefail
cd "$(dirname "$0")/.."
binary=$(realpath "${1:-build/release/bin/tavo-agent}")
work=$(mktemp -d /tmp/tavo-footprint.XXXXXX)
root="$work/agent"
mkdir -p "$root/bin"
cp "$binary" "$root/bin/tavo-agent"
# Written back before it runs: pages of the copy still waiting for the disk would count as the
# service's private dirty memory.
sync "$root/bin/tavo-agent"

/usr/bin/python3 -m devserver serve --state "$work/server" >"$work/server.log" 2>&1 &
server=$!
trap 'kill $server ${agent:-} 2>/dev/null || true' EXIT
for _ in $(seq 1 100); do
  grep -q "admin API" "$work/server.log" 2>/dev/null && break
  sleep 0.1
done
/usr/bin/python3 -m devserver init-agent --state "$work/server" --agent-root "$root" >/dev/null
# The wake-up connection trusts the system store unless told otherwise; the stand-in server's
# certificate comes from the CA shipped into the agent root.
printf '[DEFAULT]\ncert_store = certifi\nverify = True\n' >"$root/https_config.ini"
/usr/bin/python3 - "$work/server" <<'PY'
import sys
from devserver.client import AdminClient
AdminClient.from_state(sys.argv[1]).settings(
    features={"hasMonitoring": True, "hasWebsocket": True, "hasLogonEvent": True})
PY

"$root/bin/tavo-agent" >/dev/null 2>&1 &
agent=$!
# The first poll pass (login, job fetch, its 10-second pause) ends in the main loop's sleep.
for _ in $(seq 1 900); do
  grep -q "sleeping for" "$root/log/core_service-INFO.log" 2>/dev/null && break
  sleep 0.1
done
grep -q "sleeping for" "$root/log/core_service-INFO.log" || { echo "the service never idled"; exit 1; }
sleep "${TAVO_FOOTPRINT_WAIT:-3}"

report() {
  local pid=$1 name
  name=$(tr '\0' ' ' <"/proc/$pid/cmdline" | sed "s|.*/bin/||" | cut -c1-60)
  echo "pid $pid: $name"
  grep -E '^(VmRSS|RssAnon|RssFile|VmHWM)' "/proc/$pid/status" | tr -s ' \t' ' ' | paste -sd ' '
  grep -E '^(Pss|Pss_Anon|Private_Dirty):' "/proc/$pid/smaps_rollup" | tr -s ' \t' ' ' | paste -sd ' '
}
# Every process below the service: the children are the launcher's.
descendants() {
  local child
  for child in $(pgrep -P "$1" || true); do
    echo "$child"
    descendants "$child"
  done
}
below=$(descendants "$agent")
report "$agent"
for child in $below; do report "$child"; done
total=0
for pid in $agent $below; do
  pss=$(awk '/^Pss:/ {print $2}' "/proc/$pid/smaps_rollup")
  total=$((total + pss))
done
echo "agent total PSS: ${total} kB"

/usr/bin/python3 - "$work/server" "$root" <<'PY'
import os, sys, time
from datetime import datetime
from devserver.client import AdminClient
admin = AdminClient.from_state(sys.argv[1])
uuid = admin.agents()[0]["uuid"]
for _ in range(300):
    if admin.agent(uuid)["ws_connections"]:
        break
    time.sleep(0.1)
else:
    sys.exit("the wake-up websocket never connected")
log = os.path.join(sys.argv[2], "log", "core_service-INFO.log")
def idle():
    with open(log, errors="replace") as f:
        lines = f.read().splitlines()
    return bool(lines) and "sleeping for" in lines[-1]
for round_ in range(3):
    # After each poll the service keeps its fixed pauses, and after a wake-up it polls once
    # more before it sleeps; a wake-up before then is served when they end. Each round starts
    # from the idle sleep: the log's last line, unchanged for a second.
    for _ in range(900):
        if idle():
            time.sleep(1)
            if idle():
                break
        time.sleep(0.1)
    since = max([r["seq"] for r in admin.requests(agent=uuid)] or [0])
    assert admin.wake(uuid) == 1
    woke = [e for e in admin.events(uuid, kinds=["wake"])][-1]["time"]
    polled = None
    for _ in range(200):
        polls = [r for r in admin.requests(agent=uuid, endpoint="getNextJob", since=since)]
        if polls:
            polled = polls[0]["time"]
            break
        time.sleep(0.05)
    if polled is None:
        print("wake-up to poll: no poll within 10 s")
        continue
    ms = (datetime.fromisoformat(polled) - datetime.fromisoformat(woke)).total_seconds() * 1000
    print(f"wake-up to poll: {ms:.1f} ms")
PY
