#!/usr/bin/env bash
# Large responses end to end over loopback, side by side in one run:
#   - the 50 MB log-shaped and records documents (bench/gen_data.py): wall time
#     against `curl -s | jq -S .`, peak RSS over the payload size;
#   - `task logs --follow` with --raw, --new-only and both, over ROUNDS rounds of
#     a 20 MB log: peak RSS, and the floor the same follow of a one-line log pays;
#   - start-up (--version) and one 1 KB API call, against `curl -s`.
# With a second binary (an earlier build), every row is measured for both and the
# outputs of the two are compared byte for byte.
# Usage: bench/large.sh [path/to/quoll] [path/to/earlier/quoll]
# Environment: RUNS (default 5), ROUNDS (default 100).
set -euo pipefail
cd "$(dirname "$0")/.."
Q="${1:-$PWD/build/release/quoll}"
B="${2:-}"
RUNS="${RUNS:-5}"
ROUNDS="${ROUNDS:-100}"
[ -x /usr/bin/time ] || { echo "/usr/bin/time missing: apt-get install time" >&2; exit 1; }
if [ ! -f bench/data/log.json ] || [ ! -f bench/data/records.json ]; then
  /usr/bin/python3 bench/gen_data.py
fi
source bench/sandbox.sh
bins=("$Q")
[ -n "$B" ] && bins+=("$B")

# Documents served at .../api/user/me, read by `auth whoami`.
for f in log records; do
  mkdir -p "$work/www/big-$f/api/user"
  ln -sf "$PWD/bench/data/$f.json" "$work/www/big-$f/api/user/me"
done
mkdir -p "$work/www/small/api/user"
small_document "$work/www/small/api/user/me"
port=$(free_port)
start_server /dev/null /usr/bin/python3 bench/static_server.py "$work/www" "$port"
url="http://127.0.0.1:$port"
wait_for "$url/small/api/user/me"

rss() {  # peak RSS in KiB of one run of the command, output discarded
  /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -n 1
}

if [ "${SKIP_LARGE:-0}" = 0 ]; then
echo "## Large responses end to end (auth whoami over loopback)"
echo "| document | MB | command | wall median s | x curl-jq | slowest run s | slowest ÷ curl-jq median | peak RSS MB | RSS / payload |"
echo "|---|---|---|---|---|---|---|---|---|"
for f in log records; do
  size=$(stat -c %s "bench/data/$f.json")
  if [ -n "$B" ]; then
    "$Q" auth whoami --base-url "$url/big-$f" --api-key k >"$work/new.out"
    "$B" auth whoami --base-url "$url/big-$f" --api-key k >"$work/old.out"
    # Everything before the meta block (trace id, duration differ) must match.
    if ! cmp -s <(sed '/^  "meta": {/,$d' "$work/new.out") <(sed '/^  "meta": {/,$d' "$work/old.out"); then
      echo "outputs differ on $f" >&2; exit 1
    fi
  fi
  cmds=("curl -s -H X-Api-Key:k $url/big-$f/api/user/me | jq -S . >/dev/null")
  for b in "${bins[@]}"; do cmds+=("$b auth whoami --base-url $url/big-$f --api-key k >/dev/null"); done
  hyperfine --warmup 1 --runs "$RUNS" --export-json "$work/$f.json" "${cmds[@]}" >/dev/null
  declare -a peaks=("")
  for b in "${bins[@]}"; do peaks+=("$(rss "$b" auth whoami --base-url "$url/big-$f" --api-key k)"); done
  /usr/bin/python3 - "$work/$f.json" "$f" "$size" "${peaks[@]}" <<'PY'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
doc, size, peaks = sys.argv[2], int(sys.argv[3]), [""] + sys.argv[5:]
base = results[0]["median"]
for r, peak in zip(results, peaks):
    rss = "%.0f | %.2f" % (int(peak) * 1024 / 1e6, int(peak) * 1024 / size) if peak else "- | -"
    print("| %s | %.1f | %s | %.3f | %.1f | %.3f | %.3f | %s |" % (doc, size / 1e6, r["command"].split(" >")[0][:60],
          r["median"], base / r["median"], r["max"], r["max"] / base, rss))
PY
done
fi

echo
echo "## task logs --follow (--raw, --new-only), $ROUNDS rounds of a 20 MB log"
/usr/bin/python3 bench/gen_data.py --log-mb 20 --records 1 --out "$work/follow" >/dev/null
cat >"$work/follow_server.py" <<'PY'
# Answers every POST with the log; after ROUNDS answers, once with a failure so the
# follow loop ends. Then starts counting again for the next client.
import socket, sys
body = open(sys.argv[1], "rb").read()
rounds = int(sys.argv[3])
ok = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(body) + body
fail_body = b'{"success":false,"code":404,"msg":"done"}'
fail = b"HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(fail_body) + fail_body
srv = socket.socket(); srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", int(sys.argv[2]))); srv.listen(8)
served = 0
while True:
    c, _ = srv.accept()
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
            if served < rounds:
                served += 1; c.sendall(ok)
            else:
                served = 0; c.sendall(fail)
    except (EOFError, OSError):
        c.close()
PY
# The same follow of a one-line log: the floor (libraries, TLS and HTTP state,
# heap) that any follow pays, so what a large log adds is peak minus floor.
printf '{"success":true,"data":{"content":"step 1\\n"}}' >"$work/follow/small.json"
fport=$(free_port)
sport=$(free_port)
/usr/bin/python3 "$work/follow_server.py" "$work/follow/log.json" "$fport" "$ROUNDS" >/dev/null 2>&1 &
pids+=($!)
/usr/bin/python3 "$work/follow_server.py" "$work/follow/small.json" "$sport" "$ROUNDS" >/dev/null 2>&1 &
pids+=($!)
sleep 0.5
fsize=$(stat -c %s "$work/follow/log.json")
echo "| command | log bytes | wall s | peak RSS MB | RSS / log | floor MB (1-line log) | (peak - floor) / log |"
echo "|---|---|---|---|---|---|---|"
# Each row is one follow of ROUNDS answers (the server then fails once to end it):
# the same log every round, so --new-only prints it once and then compares.
for flags in "--raw" "--new-only" "--raw --new-only"; do
  for b in "${bins[@]}"; do
    start=$(date +%s.%N)
    # shellcheck disable=SC2086
    peak=$(/usr/bin/time -f %M "$b" task logs --task-id t --follow $flags --interval 1ms \
             --base-url "http://127.0.0.1:$fport" --api-key k 2>&1 >/dev/null | tail -n 1 || true)
    end=$(date +%s.%N)
    # shellcheck disable=SC2086
    floor=$(/usr/bin/time -f %M "$b" task logs --task-id t --follow $flags --interval 1ms \
             --base-url "http://127.0.0.1:$sport" --api-key k 2>&1 >/dev/null | tail -n 1 || true)
    /usr/bin/python3 -c 'import sys; b,s,p,t,f=sys.argv[1],int(sys.argv[2]),int(sys.argv[3]),float(sys.argv[4]),int(sys.argv[5]); print("| %s | %d | %.2f | %.1f | %.2f | %.1f | %.2f |" % (b, s, t, p*1024/1e6, p*1024/s, f*1024/1e6, (p-f)*1024/s))' \
      "$b $flags" "$fsize" "$peak" "$(echo "$end - $start" | bc)" "$floor"
  done
done

echo
echo "## Start-up and one 1 KB call"
cmds=("/bin/true" "curl -s -o /dev/null -H X-Api-Key:k $url/small/api/user/me")
for b in "${bins[@]}"; do
  cmds+=("$b --version" "$b auth whoami --base-url $url/small --api-key k")
done
hyperfine -N --warmup 10 --runs "${SMALL_RUNS:-200}" --export-markdown "$work/small.md" "${cmds[@]}" >/dev/null
cat "$work/small.md"
