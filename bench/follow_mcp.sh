#!/usr/bin/env bash
# Peak memory of one long `task logs --follow` on the command line and as the
# task_logs tool under `quoll mcp` (with progress asked for): the same log of
# LOG_MB megabytes every round, for SECONDS seconds, a round every INTERVAL.
# Usage: bench/follow_mcp.sh [path/to/quoll]
# Environment: LOG_MB (default 2), SECONDS_ (default 3s), INTERVAL (default 100ms);
# NOPROGRESS=1 calls the tool without a progressToken.
set -euo pipefail
cd "$(dirname "$0")/.."
Q="${1:-$PWD/build/release/quoll}"
LOG_MB="${LOG_MB:-2}"
FOLLOW="${SECONDS_:-3s}"
INTERVAL="${INTERVAL:-100ms}"
KEY="${KEY:-k}"
[ -x /usr/bin/time ] || { echo "/usr/bin/time missing: apt-get install time" >&2; exit 1; }
source bench/sandbox.sh
/usr/bin/python3 bench/gen_data.py --log-mb "$LOG_MB" --records 1 --out "$work/follow" >/dev/null
port=$(free_port)
/usr/bin/python3 - "$work/follow/log.json" "$port" <<'PY' >/dev/null 2>&1 &
# Answers every request with the log, on as many connections as come.
import socket, sys, threading
body = open(sys.argv[1], "rb").read()
ok = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(body) + body
srv = socket.socket(); srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", int(sys.argv[2]))); srv.listen(8)
def serve(c):
    buf = b""
    try:
        while True:
            while b"\r\n\r\n" not in buf:
                chunk = c.recv(65536)
                if not chunk: raise EOFError
                buf += chunk
            head, buf = buf.split(b"\r\n\r\n", 1)
            n = 0
            for line in head.split(b"\r\n")[1:]:
                k, _, v = line.partition(b":")
                if k.strip().lower() == b"content-length": n = int(v)
            while len(buf) < n:
                buf += c.recv(65536)
            buf = buf[n:]
            c.sendall(ok)
    except (EOFError, OSError):
        c.close()
while True:
    c, _ = srv.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
PY
pids+=($!)
sleep 0.5
url="http://127.0.0.1:$port"
size=$(stat -c %s "$work/follow/log.json")

cli=$(/usr/bin/time -f %M "$Q" --base-url "$url" --api-key "$KEY" task logs --task-id t --follow \
        --interval "$INTERVAL" --timeout "$FOLLOW" 2>&1 >/dev/null | tail -n 1)
mcp=$(/usr/bin/python3 - "$Q" "$url" "$FOLLOW" "$INTERVAL" "$KEY" <<'PY'
import json, subprocess, sys
q, url, follow, interval, key = sys.argv[1:]
p = subprocess.Popen(["/usr/bin/time", "-f", "%M", q, "--base-url", url, "--api-key", key, "mcp"],
                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
def send(m):
    p.stdin.write((json.dumps(m) + "\n").encode()); p.stdin.flush()
send({"jsonrpc": "2.0", "id": 1, "method": "initialize",
      "params": {"protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "b", "version": "1"}}})
p.stdout.readline()
send({"jsonrpc": "2.0", "id": 2, "method": "tools/call",
      "params": {"name": "task_logs", **({"_meta": {"progressToken": "p"}} if __import__("os").environ.get("NOPROGRESS") is None else {}),
                 "arguments": {"task_id": "t", "follow": True, "interval": interval, "timeout": follow}}})
progress = 0
while True:
    m = json.loads(p.stdout.readline())
    if m.get("id") == 2: break
    progress += 1
p.stdin.close()
err = p.stderr.read().decode().splitlines()
p.wait()
print(err[-1], progress)
PY
)
read -r mcp_peak mcp_progress <<<"$mcp"
echo "## task logs --follow, ${LOG_MB} MB log, $FOLLOW, every $INTERVAL"
echo "| door | peak RSS MB | RSS / log | progress notifications |"
echo "|---|---|---|---|"
/usr/bin/python3 -c 'import sys; s=int(sys.argv[1]); [print("| %s | %.1f | %.2f | %s |" % (n, int(k)*1024/1e6, int(k)*1024/s, pr)) for n,k,pr in (("command line",sys.argv[2],"-"),("mcp task_logs",sys.argv[3],sys.argv[4]))]' \
  "$size" "$cli" "$mcp_peak" "$mcp_progress"
