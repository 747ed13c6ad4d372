#!/usr/bin/env bash
# A 50 MB log through `quoll mcp` task_logs, over loopback: the text a model is
# given goes through the masking and the rule that drops the characters nobody
# sees. ASCII lines, CJK and kana lines, and lines each with a zero-width space;
# the whole log in one answer (max_bytes); wall time of one tool call (median of
# RUNS), one server per call. With a second binary (an earlier build) it is
# measured too, interleaved.
# Usage: bench/mcp_logs.sh [path/to/quoll] [path/to/earlier/quoll]   (RUNS=5 MB=50)
set -euo pipefail
cd "$(dirname "$0")/.."
Q="${1:-$PWD/build/release/quoll}"
B="${2:-}"
RUNS="${RUNS:-5}" MB="${MB:-50}"
source bench/sandbox.sh

/usr/bin/python3 - "$work/www" "$MB" <<'PY'
import json, os, sys
root, mb = sys.argv[1], int(sys.argv[2])
notes = {"ascii": "checkpoint saved to /mnt/ckpt/step.pt grad_norm=0.12345 clip=1.0",
         "cjk": "训练进度 42.0% — 预计剩余 17 分钟，チェックポイントを保存しました",
         "zerowidth": "checkpoint saved\u200b to /mnt/ckpt/step.pt"}
for name, note in notes.items():
    lines, size, step = [], 0, 0
    while size < mb * 1_000_000:
        line = "2025-03-01 12:%02d:%02d | INFO | step=%d | %s\n" % (step // 60 % 60, step % 60, step, note)
        lines.append(line); size += len(line.encode()); step += 1
    d = os.path.join(root, name, "api", "task", "console")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "log"), "w") as f:
        json.dump({"success": True, "data": {"content": "".join(lines)}}, f, ensure_ascii=False)
PY
port=$(free_port)
start_server /dev/null /usr/bin/python3 bench/static_server.py "$work/www" "$port"
url="http://127.0.0.1:$port"
wait_for "$url/ascii/api/task/console/log"

/usr/bin/python3 - "$url" "$RUNS" "$Q" ${B:+"$B"} <<'PY'
import json, statistics, subprocess, sys, time
url, runs, bins = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
init = {"jsonrpc": "2.0", "id": 0, "method": "initialize",
        "params": {"protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "b", "version": "1"}}}
call = {"jsonrpc": "2.0", "id": 1, "method": "tools/call",
        "params": {"name": "task_logs", "arguments": {"task_id": "t1", "max_bytes": 100_000_000}}}
def once(q, kind):
    p = subprocess.Popen([q, "--base-url", url + "/" + kind, "--api-key", "KEYSECRET123", "--timeout", "120s", "mcp"],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    p.stdin.write((json.dumps(init) + "\n").encode()); p.stdin.flush(); p.stdout.readline()
    t0 = time.monotonic()
    p.stdin.write((json.dumps(call) + "\n").encode()); p.stdin.flush()
    answer = json.loads(p.stdout.readline())
    took = time.monotonic() - t0
    p.stdin.close(); p.wait()
    assert answer["result"]["_meta"]["exitStatus"] == 0, answer["result"]["structuredContent"]
    return took
print("| log | binary | task_logs wall median s | min s |")
print("|---|---|---|---|")
for kind in ("ascii", "cjk", "zerowidth"):
    times = {q: [] for q in bins}
    for _ in range(runs):
        for q in bins:
            times[q].append(once(q, kind))
    for i, q in enumerate(bins):
        print("| %s | %s | %.3f | %.3f |" % (kind, "this" if i == 0 else "earlier",
                                            statistics.median(times[q]), min(times[q])))
PY
