#!/usr/bin/env bash
# --jq end to end over loopback, side by side in one run:
#   - one 1 KB call with a plain path, against the same call without --jq (and a
#     filter only the jq library runs, for its fixed cost);
#   - the 175k-task list (bench/gen_data.py records.json): `--jq '.list[].taskId'`
#     against `curl -s | jq -r '.data.list[].taskId'`, wall time and peak RSS over
#     the payload. The two outputs are compared byte for byte first.
# Usage: bench/jq.sh [path/to/quoll]
# Environment: RUNS (default 5), SMALL_RUNS (default 100).
set -euo pipefail
cd "$(dirname "$0")/.."
Q="${1:-$PWD/build/release/quoll}"
RUNS="${RUNS:-5}"
[ -x /usr/bin/time ] || { echo "/usr/bin/time missing: apt-get install time" >&2; exit 1; }
[ -f bench/data/records.json ] || /usr/bin/python3 bench/gen_data.py
source bench/sandbox.sh

mkdir -p "$work/www/big/api/user" "$work/www/small/api/user"
ln -sf "$PWD/bench/data/records.json" "$work/www/big/api/user/me"
small_document "$work/www/small/api/user/me"
port=$(free_port)
start_server /dev/null /usr/bin/python3 bench/static_server.py "$work/www" "$port"
url="http://127.0.0.1:$port"
wait_for "$url/small/api/user/me"
call="auth whoami --api-key k --base-url"

echo "## One 1 KB call"
hyperfine -N --warmup 10 --runs "${SMALL_RUNS:-100}" --export-markdown "$work/small.md" \
  "$Q $call $url/small" \
  "$Q $call $url/small --jq .teams[3].id" \
  "$Q $call $url/small --jq .name|ascii_upcase" >/dev/null
cat "$work/small.md"

echo
echo "## 175k tasks: the ids of the list"
size=$(stat -c %s bench/data/records.json)
curl -s -H X-Api-Key:k "$url/big/api/user/me" | jq -r '.data.list[].taskId' >"$work/jq.out"
"$Q" $call "$url/big" --jq '.list[].taskId' >"$work/quoll.out"
if ! cmp -s "$work/jq.out" "$work/quoll.out"; then
  echo "outputs differ" >&2
  exit 1
fi
hyperfine --warmup 1 --runs "$RUNS" --export-json "$work/big.json" \
  "curl -s -H X-Api-Key:k $url/big/api/user/me | jq -r '.data.list[].taskId' >/dev/null" \
  "$Q $call $url/big --jq '.list[].taskId' >/dev/null" >/dev/null
curl -s -H X-Api-Key:k "$url/big/api/user/me" >"$work/body"
peak_jq=$( { /usr/bin/time -f %M jq -r '.data.list[].taskId' "$work/body"; } 2>&1 >/dev/null | tail -n 1)
peak_q=$( { /usr/bin/time -f %M "$Q" $call "$url/big" --jq '.list[].taskId'; } 2>&1 >/dev/null | tail -n 1)
/usr/bin/python3 - "$work/big.json" "$size" "$peak_jq" "$peak_q" <<'PY'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
size, peaks = int(sys.argv[2]), [int(sys.argv[3]), int(sys.argv[4])]
base = results[0]["median"]
print("| command | wall median s | x curl-jq | peak RSS MB | RSS / payload |")
print("|---|---|---|---|---|")
for r, peak in zip(results, peaks):
    print("| %s | %.3f | %.2f | %.0f | %.2f |" % (r["command"].split(" >")[0][:70], r["median"],
          r["median"] / base, peak * 1024 / 1e6, peak * 1024 / size))
PY
echo "(payload $size bytes; the jq row's RSS is jq's alone, reading the body from a file)"
