#!/usr/bin/env bash
# One API call end to end against a local server, side by side with curl and
# curl | jq. Usage: bench/api.sh [path/to/quoll]
# Serves canned responses with a tiny static server (python http.server) so the
# comparison measures the clients, not the platform simulator.
set -euo pipefail
cd "$(dirname "$0")/.."
Q="${1:-$PWD/build/release/quoll}"
source bench/sandbox.sh

mkdir -p "$work/www/api/user"
small_document "$work/www/api/user/me"
size=$(stat -c %s "$work/www/api/user/me")
echo "response size: $size bytes"

# Static server on loopback (HTTP), and the same over TLS with a throwaway CA.
port=$(free_port)
start_server /dev/null /usr/bin/python3 bench/static_server.py "$work/www" "$port"
url="http://127.0.0.1:$port"
wait_for "$url/api/user/me"

hyperfine -N --warmup 10 --runs "${RUNS:-200}" --export-markdown "$work/http.md" \
  "curl -s -o /dev/null -H X-Api-Key:k -H Accept:application/json $url/api/user/me" \
  "$Q auth whoami --base-url $url --api-key k" >/dev/null
hyperfine --warmup 5 --runs "${RUNS:-100}" --export-markdown "$work/pipe.md" \
  "curl -s -H X-Api-Key:k $url/api/user/me | jq -S ." \
  "$Q auth whoami --base-url $url --api-key k >/dev/null" >/dev/null
cat "$work/http.md" "$work/pipe.md"

# HTTPS: the same files over TLS with a throwaway CA. curl loads a CA bundle file
# as it does by default (the system bundle plus the test CA); quoll reads the
# hashed directory, as it does by default (a copy holding the test CA).
make_tls
tport=$(free_port)
start_server /dev/null /usr/bin/python3 bench/static_server.py "$work/www" "$tport" "$work/srv.pem" "$work/srv.key"
turl="https://127.0.0.1:$tport"
wait_for "$turl/api/user/me" --cacert "$work/ca.pem"
# Put the throwaway CA into a private copy of the system bundle so curl's
# default (bundle file) path is what gets measured.
cat /etc/ssl/certs/ca-certificates.crt "$work/ca.pem" > "$work/bundle.pem"
hyperfine -N --warmup 10 --runs "${RUNS:-100}" --export-markdown "$work/https.md" \
  "curl -s -o /dev/null --cacert $work/bundle.pem -H X-Api-Key:k $turl/api/user/me" \
  "env -u SSL_CERT_FILE SSL_CERT_DIR=$work/capath $Q auth whoami --base-url $turl --api-key k" >/dev/null
cat "$work/https.md"

# A large response end to end (decode + indented re-render): 50 MB log-like and
# records documents made by bench/gen_data.py.
if [ -f bench/data/log.json ] && [ -f bench/data/records.json ]; then
  for f in log records; do
    mkdir -p "$work/www/big-$f/api/user"
    ln -sf "$PWD/bench/data/$f.json" "$work/www/big-$f/api/user/me"
    hyperfine --warmup 1 --runs "${BIG_RUNS:-5}" --export-markdown "$work/big-$f.md" \
      "curl -s -H X-Api-Key:k $url/big-$f/api/user/me | jq -S . >/dev/null" \
      "$Q auth whoami --base-url $url/big-$f --api-key k >/dev/null" >/dev/null
    cat "$work/big-$f.md"
    /usr/bin/time -f "quoll peak RSS %M KiB ($f, $(stat -c %s bench/data/$f.json) bytes)" \
      "$Q" auth whoami --base-url "$url/big-$f" --api-key k >/dev/null
  done
else
  echo "(run bench/gen_data.py for the large-response comparison)"
fi
