#!/usr/bin/env bash
# The agent path over a slow network, side by side in one run: 20 `task info`
# as separate processes, as 20 tool calls of one `quoll mcp` one after another
# and all sent at once (run up to --concurrency at a time), and as 20 lines of
# one `quoll batch`, over TLS through a loopback proxy that adds DELAY_MS each way
# (bench/latproxy.py; the shared loopback is never slowed down). The proxy counts
# the TCP connections; the server counts TLS handshakes. Then the server's idle
# memory and how soon it answers tools/list after start.
# Usage: bench/mcp.sh [path/to/quoll]   (ROUNDS=3 DELAY_MS=25 CALLS=20)
set -euo pipefail
cd "$(dirname "$0")/.."
Q="${1:-$PWD/build/release/quoll}"
ROUNDS="${ROUNDS:-3}" DELAY_MS="${DELAY_MS:-25}" CALLS="${CALLS:-20}"
source bench/sandbox.sh

mkdir -p "$work/www/api/task/info"
printf '{"success":true,"data":{"taskId":"t1","taskStatus":3,"taskName":"bench"}}' > "$work/www/api/task/info/t1"
make_tls
sport=$(free_port) pport=$(free_port)
start_server "$work/server.log" \
  /usr/bin/python3 bench/static_server.py "$work/www" "$sport" "$work/srv.pem" "$work/srv.key"
start_server /dev/null /usr/bin/python3 bench/latproxy.py "$pport" "$sport" "$DELAY_MS" "$work/proxy.log"
url="https://127.0.0.1:$pport"
wait_for "$url/api/task/info/t1" --cacert "$work/ca.pem"
export SSL_CERT_DIR="$work/capath"
unset SSL_CERT_FILE
G=(--base-url "$url" --api-key k)

opened() { grep -c '^open ' "$work/proxy.log" || true; }
/usr/bin/python3 - "$Q" "$url" "$ROUNDS" "$CALLS" "$work" <<'PY'
import json, os, subprocess, sys, time
q, url, rounds, calls, work = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
g = ["--base-url", url, "--api-key", "k"]
def opened():
    return sum(1 for l in open(work + "/proxy.log") if l.startswith("open "))

def processes():
    for _ in range(calls):
        subprocess.run([q, *g, "task", "info", "--task-id", "t1"], check=True, stdout=subprocess.DEVNULL)

def mcp():
    p = subprocess.Popen([q, *g, "mcp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    def ask(msg):
        p.stdin.write((json.dumps(msg) + "\n").encode()); p.stdin.flush()
        return json.loads(p.stdout.readline())
    ask({"jsonrpc": "2.0", "id": 0, "method": "initialize",
         "params": {"protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "b", "version": "1"}}})
    t0 = time.monotonic()
    for i in range(calls):
        r = ask({"jsonrpc": "2.0", "id": i + 1, "method": "tools/call",
                 "params": {"name": "task_info", "arguments": {"task_id": "t1"}}})
        assert r["result"]["_meta"]["exitStatus"] == 0, r
    took = time.monotonic() - t0
    p.stdin.close(); p.wait()
    return took

def mcp_at_once():
    # All calls sent before any answer is read: they run up to --concurrency
    # (default 4) at a time, each answered by its id.
    p = subprocess.Popen([q, *g, "mcp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    p.stdin.write((json.dumps({"jsonrpc": "2.0", "id": 0, "method": "initialize",
         "params": {"protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "b", "version": "1"}}}) + "\n").encode())
    p.stdin.flush()
    json.loads(p.stdout.readline())
    t0 = time.monotonic()
    p.stdin.write("".join(json.dumps({"jsonrpc": "2.0", "id": i + 1, "method": "tools/call",
                                      "params": {"name": "task_info", "arguments": {"task_id": "t1"}}}) + "\n"
                          for i in range(calls)).encode())
    p.stdin.flush()
    ids = set()
    for _ in range(calls):
        r = json.loads(p.stdout.readline())
        assert r["result"]["_meta"]["exitStatus"] == 0, r
        ids.add(r["id"])
    assert ids == set(range(1, calls + 1))
    took = time.monotonic() - t0
    p.stdin.close(); p.wait()
    return took

def batch():
    lines = "".join(json.dumps(["task", "info", "--task-id", "t1"]) + "\n" for _ in range(calls))
    out = subprocess.run([q, *g, "batch"], input=lines.encode(), capture_output=True, check=True).stdout
    assert all(json.loads(l)["exit"] == 0 for l in out.splitlines())

rows = {"processes": [], "mcp": [], "mcp at once": [], "batch": []}
conns = {}
for _ in range(rounds):  # interleaved, so load bursts hit all three alike
    for name in rows:
        before = opened()
        t0 = time.monotonic()
        took = {"processes": processes, "mcp": mcp, "mcp at once": mcp_at_once, "batch": batch}[name]()
        total = time.monotonic() - t0
        rows[name].append(took if name.startswith("mcp") else total)
        conns[name] = opened() - before
base = min(rows["processes"])
print("%d task info over TLS, %s ms added each way (best of %d rounds):" % (calls, os.environ.get("DELAY_MS", "25"), rounds))
for name, times in rows.items():
    print("  %-12s %7.3f s  (%.3f s each)  ratio %.2f  TCP connections %d" % (
        name, min(times), min(times) / calls, min(times) / base, conns[name]))
PY
handshakes=$(grep -c 'handshake' "$work/server.log" || true)
echo "  TLS handshakes seen by the server in all rounds: ${handshakes:-unknown}"

# Idle memory and the first tools/list.
/usr/bin/python3 - "$Q" <<'PY'
import json, statistics, subprocess, sys, time
q = sys.argv[1]
init = json.dumps({"jsonrpc": "2.0", "id": 0, "method": "initialize",
                   "params": {"protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "b", "version": "1"}}})
lst = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "tools/list"})
ms, rss = [], []
for _ in range(20):
    t0 = time.monotonic()
    p = subprocess.Popen([q, "mcp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    p.stdin.write((init + "\n" + lst + "\n").encode()); p.stdin.flush()
    p.stdout.readline(); tools = json.loads(p.stdout.readline())
    ms.append((time.monotonic() - t0) * 1000)
    assert tools["result"]["tools"]
    time.sleep(0.2)
    for line in open("/proc/%d/status" % p.pid):
        if line.startswith("VmRSS:"):
            rss.append(int(line.split()[1]) / 1024)
    p.stdin.close(); p.wait()
print("quoll mcp: tools/list answered %.1f ms after start (median of 20, process start included; min %.1f)"
      % (statistics.median(ms), min(ms)))
print("quoll mcp: idle RSS after tools/list %.1f MB (max of 20)" % max(rss))
PY
