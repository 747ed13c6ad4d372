#!/usr/bin/env bash
# `task list --all` of TASKS tasks (default 10,000) over TLS, through a proxy on
# loopback that adds DELAY_MS (default 25) each way, side by side: the default
# flags, and pages of 50 (--limit 50). With a second binary (an earlier build) its
# default run is measured too. The connections each run opens are counted at the
# proxy, not by quoll.
# Usage: bench/paging.sh [path/to/quoll] [path/to/earlier/quoll]
# Environment: RUNS (default 5), TASKS, DELAY_MS.
set -euo pipefail
cd "$(dirname "$0")/.."
Q="${1:-$PWD/build/release/quoll}"
B="${2:-}"
RUNS="${RUNS:-5}"
TASKS="${TASKS:-10000}"
DELAY_MS="${DELAY_MS:-25}"
source bench/sandbox.sh

# quoll trusts the CA through SSL_CERT_DIR alone (the bundle file is left out,
# see PERFORMANCE-NOTES on SSL_CERT_FILE).
make_tls
sport=$(free_port)
start_server /dev/null /usr/bin/python3 tools/platform-sim/sim.py --host 127.0.0.1 --port "$sport" \
  --api-key k --quiet --tls-cert "$work/srv.pem" --tls-key "$work/srv.key"
wait_for "https://127.0.0.1:$sport/__sim/requests" --cacert "$work/ca.pem"
curl -s --cacert "$work/ca.pem" -X POST -H 'Content-Type: application/json' \
  -d "{\"tasks\": $TASKS}" "https://127.0.0.1:$sport/__sim/seed" >/dev/null

pport=$(free_port)
start_server /dev/null /usr/bin/python3 bench/latproxy.py "$pport" "$sport" "$DELAY_MS" "$work/proxy.log"
url="https://127.0.0.1:$pport"
wait_for "$url/__sim/requests" --cacert "$work/ca.pem"
run() { env -u SSL_CERT_FILE SSL_CERT_DIR="$work/capath" "$@" --base-url "$url" --api-key k; }
export -f run
export work url

echo "## task list --all, $TASKS tasks, TLS, ${DELAY_MS} ms each way"
bins=("$Q")
[ -n "$B" ] && bins+=("$B")
cmds=()
for b in "${bins[@]}"; do cmds+=("run $b task list --all --quiet"); done
cmds+=("run $Q task list --all --quiet --limit 50")
for c in "${cmds[@]}"; do  # every command lists every task, and the connections it opened
  : > "$work/proxy.log"
  n=$(bash -c "$c" | /usr/bin/python3 -c 'import json,sys; print(len(json.load(sys.stdin)["list"]))')
  sleep 0.2
  echo "$c: $n tasks, $(grep -c '^open' "$work/proxy.log") connections"
done
hyperfine --shell bash --warmup 1 --runs "$RUNS" --export-markdown "$work/paging.md" "${cmds[@]}" >/dev/null
cat "$work/paging.md"
