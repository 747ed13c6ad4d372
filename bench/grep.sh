#!/usr/bin/env bash
# `task logs --grep` on a large log against grep(1) on the same bytes: the log
# (bench/gen_data.py, ~50 MB, served over loopback) is fetched whole each run,
# so the fetch alone (`--raw`) is measured too; grep reads the raw log from a
# file. The outputs are compared before timing. Run by hand; figures vary by host.
# Usage: bench/grep.sh [path/to/quoll]
# Environment: MB (default 50), PATTERN (default reward=), CONTEXT (default 1).
set -euo pipefail
cd "$(dirname "$0")/.."
Q="${1:-$PWD/build/release/quoll}"
MB="${MB:-50}"
PATTERN="${PATTERN:-reward=}"
CONTEXT="${CONTEXT:-1}"
command -v hyperfine >/dev/null || { echo "hyperfine missing: scripts/bootstrap installs it" >&2; exit 1; }
source bench/sandbox.sh

/usr/bin/python3 bench/gen_data.py --log-mb "$MB" --records 1 --out "$work/d" >/dev/null
mkdir -p "$work/www/api/task/console"
ln -sf "$work/d/log.json" "$work/www/api/task/console/log"
port=$(free_port)
start_server /dev/null /usr/bin/python3 bench/static_server.py "$work/www" "$port"
url="http://127.0.0.1:$port"
wait_for "$url/nothing"

logs=("$Q" task logs --task-id t --raw --no-request-log --base-url "$url" --api-key k)
"${logs[@]}" >"$work/raw.log"
"${logs[@]}" --grep "$PATTERN" -C "$CONTEXT" >"$work/quoll.out"
LC_ALL=C grep -a -E -C "$CONTEXT" -- "$PATTERN" "$work/raw.log" >"$work/grep.out" || true
cmp -s "$work/quoll.out" "$work/grep.out" || { echo "quoll and grep printed different bytes" >&2; exit 1; }
echo "log: $(stat -c %s "$work/raw.log") bytes, $(wc -l <"$work/raw.log") lines;" \
  "$(grep -c -- "$PATTERN" "$work/raw.log") lines match $PATTERN"

q() { printf '%q ' "${logs[@]}"; }
# Output to a pipe: grep writing to /dev/null stops at its first match.
hyperfine -N --output=pipe --warmup 1 --runs "${RUNS:-5}" \
  -n "quoll task logs --raw (fetch alone)" "$(q)" \
  -n "quoll task logs --raw --grep -C $CONTEXT" "$(q) --grep $(printf %q "$PATTERN") -C $CONTEXT" \
  -n "quoll task logs --raw --tail 100" "$(q) --tail 100" \
  -n "grep -C $CONTEXT on the raw log" "env LC_ALL=C grep -a -E -C $CONTEXT -- $(printf %q "$PATTERN") $work/raw.log"
