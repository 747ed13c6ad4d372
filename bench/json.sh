#!/usr/bin/env bash
# Re-rendering a large response: decode + indented output with sorted keys.
# json_render (quoll's JSON module) against `jq -S .` on the two generated
# documents (bench/gen_data.py): wall and CPU time from hyperfine, peak RSS from
# /usr/bin/time. json_render runs with and without its huge-page heap. On a VM
# the first touch of fresh memory varies a lot between runs (system time), so
# medians are shown next to means.
# Usage: bench/json.sh [path/to/json_render]   (default: build/release/bench/json_render)
# Environment: RUNS (default 5), VERIFY=0 skips the output check.
set -euo pipefail
cd "$(dirname "$0")/.."
R="${1:-$PWD/build/release/bench/json_render}"
RUNS="${RUNS:-5}"
[ -x "$R" ] || { echo "json_render not found at $R (build with QUOLL_BUILD_BENCH=ON)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time missing: apt-get install time" >&2; exit 1; }
if [ ! -f bench/data/log.json ] || [ ! -f bench/data/records.json ]; then
  /usr/bin/python3 bench/gen_data.py
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for doc in log records; do
  file="bench/data/$doc.json"
  if [ "${VERIFY:-1}" != 0 ]; then
    # The same document as jq reads it (jq normalises escapes and number forms).
    if ! cmp -s <(jq -S . "$file") <("$R" "$file" | jq -S .); then
      echo "json_render output differs from the input on $file" >&2
      exit 1
    fi
  fi
  hyperfine --warmup 1 --runs "$RUNS" --output=pipe --export-json "$work/$doc.json" \
    -n json_render "$R $file" \
    -n "json_render --plain-heap" "$R --plain-heap $file" \
    -n "jq -S ." "jq -S . $file" >/dev/null
  for cmd in "$R $file" "$R --plain-heap $file" "jq -S . $file"; do
    /usr/bin/time -f %M $cmd 2>>"$work/$doc.rss" >/dev/null
  done
done

/usr/bin/python3 - "$work" <<'PY'
import json, os, sys
work = sys.argv[1]
print("| document | MB | command | wall mean s | wall median s | MB/s (median) | x jq (median) "
      "| CPU mean s | x jq (CPU) | peak RSS MB | RSS / input |")
print("|---|---|---|---|---|---|---|---|---|---|---|")
for doc in ("log", "records"):
    size = os.path.getsize(os.path.join("bench", "data", doc + ".json")) / 1e6
    results = json.load(open(os.path.join(work, doc + ".json")))["results"]
    # /usr/bin/time reports KiB; sizes here are 10^6 bytes.
    rss = [int(x) * 1024 / 1e6 for x in open(os.path.join(work, doc + ".rss")).read().split()]
    jq = results[-1]
    jq_cpu = jq["user"] + jq["system"]
    for r, peak in zip(results, rss):
        cpu = r["user"] + r["system"]
        print("| %s | %.1f | %s | %.3f | %.3f | %.0f | %.1f | %.3f | %.1f | %.0f | %.2f |" % (
            doc, size, r["command"], r["mean"], r["median"], size / r["median"],
            jq["median"] / r["median"], cpu, jq_cpu / cpu, peak, peak / size))
PY
