#!/usr/bin/env bash
# Peak memory over the response size for large log-shaped answers (`auth whoami`
# over loopback), with Content-Length announced, sent chunked with no length, and
# gzip-encoded (whose Content-Length is the compressed size). With a second binary
# (an earlier build) both are measured, interleaved, and their outputs compared.
# Responses over the client's body limit are refused; the row says so.
# Usage: bench/bigbody.sh [path/to/quoll] [path/to/earlier/quoll]
# Environment: SIZES (MB, default "50 200 250"), MODES (default "length chunked gzip").
set -euo pipefail
cd "$(dirname "$0")/.."
Q="${1:-$PWD/build/release/quoll}"
B="${2:-}"
SIZES="${SIZES:-50 200 250}"
MODES="${MODES:-length chunked gzip}"
[ -x /usr/bin/time ] || { echo "/usr/bin/time missing: apt-get install time" >&2; exit 1; }
source bench/sandbox.sh
bins=("$Q")
[ -n "$B" ] && bins+=("$B")

for mb in $SIZES; do
  /usr/bin/python3 bench/gen_data.py --log-mb "$mb" --records 1 --out "$work/d$mb" >/dev/null
done
for mb in $SIZES; do
  mkdir -p "$work/www/$mb/api/user"
  ln -sf "$work/d$mb/log.json" "$work/www/$mb/api/user/me"
done
mkdir -p "$work/www/small/api/user"
small_document "$work/www/small/api/user/me"
port=$(free_port)
start_server /dev/null /usr/bin/python3 bench/static_server.py "$work/www" "$port"
url="http://127.0.0.1:$port"
wait_for "$url/nothing"

# The base URL of the document of mb megabytes sent in mode.
base() { if [ "$2" = length ]; then echo "$url/$1"; else echo "$url/$2/$1"; fi; }

# What any call takes whatever the size (the libraries mapped): a 1 KB answer's peak.
declare -A floor
for b in "${bins[@]}"; do
  floor[$b]=$(/usr/bin/time -f %M "$b" auth whoami --base-url "$url/small" --api-key k 2>&1 >/dev/null | tail -n 1)
done

echo "| MB | mode | binary | exit | wall s | peak RSS MB | RSS / body | (RSS - 1 KB call) / body |"
echo "|---|---|---|---|---|---|---|---|"
for mb in $SIZES; do
  size=$(stat -c %s "$work/d$mb/log.json")
  for mode in $MODES; do
    # Warm the server's cache so the first binary does not wait for it.
    curl -s -o /dev/null --compressed "$(base "$mb" "$mode")/api/user/me"
    if [ -n "$B" ]; then
      "$Q" auth whoami --base-url "$(base "$mb" "$mode")" --api-key k >"$work/new.out" || true
      "$B" auth whoami --base-url "$(base "$mb" "$mode")" --api-key k >"$work/old.out" || true
      if ! cmp -s <(sed '/^  "meta": {/,$d' "$work/new.out") <(sed '/^  "meta": {/,$d' "$work/old.out"); then
        echo "outputs differ on $mb MB $mode" >&2
      fi
    fi
    for b in "${bins[@]}"; do
      start=$(date +%s.%N)
      set +e
      out=$(/usr/bin/time -f "%M %x" "$b" auth whoami --base-url "$(base "$mb" "$mode")" --api-key k 2>&1 >/dev/null | tail -n 1)
      set -e
      end=$(date +%s.%N)
      read -r peak status <<<"$out"
      /usr/bin/python3 -c 'import sys; mb,m,b,st,t,p,s,f=sys.argv[1:]; p=int(p)*1024; f=int(f)*1024; print("| %s | %s | %s | %s | %.2f | %.0f | %.2f | %.2f |" % (mb,m,b,st,float(t),p/1e6,p/int(s),(p-f)/int(s)))' \
        "$mb" "$mode" "$b" "$status" "$(echo "$end - $start" | bc)" "$peak" "$size" "${floor[$b]}"
    done
  done
done
