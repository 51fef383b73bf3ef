#!/usr/bin/env bash
# Memory of an idle service: starts the agent in a fresh agent root and, once it waits in its
# loop, prints RSS, PSS and private anonymous memory from /proc/<pid>/status and smaps_rollup.
#   bash bench/footprint.sh [agent binary] [agent root prepared by the caller]
# Without a prepared root the agent gets a connection file and waits in its login loop.
set -euo pipefail
cd "$(dirname "$0")/.."
binary=${1:-build/release/bin/tavo-agent}
root=${2:-}
if [ -z "$root" ]; then
  root=$(mktemp -d /tmp/tavo-footprint.XXXXXX)
  /usr/bin/python3 - "$root" <<'PY'
import base64, hashlib, os, sys
from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
root = sys.argv[1]
key = os.urandom(16)
def enc(text):
    p = padding.PKCS7(128).padder()
    data = p.update(text.encode()) + p.finalize()
    e = Cipher(algorithms.AES(key), modes.ECB()).encryptor()
    return base64.b64encode(e.update(data) + e.finalize()).decode()
open(f"{root}/deployment.ini", "w").write(
    f"[deployment]\nconnection_file_aes_key = {base64.b64encode(key).decode()}\n")
checksum = hashlib.sha256(b"example.comorgsecret").hexdigest()
open(f"{root}/TAVO_Agent_Config.ini", "w").write(
    "[Server]\napi_server = api.example.com\nws_server = ws.example.com\ndomain = example.com\n"
    f"init1e = {enc('org')}\ninit2e = {enc('secret')}\nchecksum = {checksum}\n")
PY
fi
mkdir -p "$root/bin"
cp "$binary" "$root/bin/tavo-agent"
"$root/bin/tavo-agent" >/dev/null 2>&1 &
pid=$!
trap 'kill $pid 2>/dev/null || true' EXIT
sleep "${TAVO_FOOTPRINT_WAIT:-8}"
echo "service pid $pid, agent root $root"
grep -E '^(VmRSS|RssAnon|RssFile|VmHWM)' "/proc/$pid/status"
grep -E '^(Rss|Pss|Pss_Anon|Pss_File|Private_Dirty)' "/proc/$pid/smaps_rollup"
