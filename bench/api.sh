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
/usr/bin/python3 - "$work/www/api/user/me" <<'PY'
import json, sys
data = {"id": "u_0001", "name": "Ada", "email": "ada@example.com",
        "teams": [{"id": "t%d" % i, "role": "member", "quota": i * 1.5} for i in range(12)]}
open(sys.argv[1], "w").write(json.dumps({"success": True, "data": data}))
PY
size=$(stat -c %s "$work/www/api/user/me")
echo "response size: $size bytes"

# Static server on loopback (HTTP), and the same over TLS with a throwaway CA.
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
/usr/bin/python3 bench/static_server.py "$work/www" "$port" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/api/user/me" && break; sleep 0.05; done
url="http://127.0.0.1:$port"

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
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=quoll bench CA" \
  -keyout "$work/ca.key" -out "$work/ca.pem" >/dev/null 2>&1
openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" -keyout "$work/srv.key" -out "$work/srv.csr" >/dev/null 2>&1
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' > "$work/ext"
openssl x509 -req -in "$work/srv.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial \
  -days 2 -extfile "$work/ext" -out "$work/srv.pem" >/dev/null 2>&1
tport=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
/usr/bin/python3 bench/static_server.py "$work/www" "$tport" "$work/srv.pem" "$work/srv.key" >/dev/null 2>&1 &
pids+=($!)
turl="https://127.0.0.1:$tport"
for _ in $(seq 100); do curl -s --cacert "$work/ca.pem" -o /dev/null "$turl/api/user/me" && break; sleep 0.05; done
# Put the throwaway CA into a private copy of the system bundle so curl's
# default (bundle file) path is what gets measured.
cat /etc/ssl/certs/ca-certificates.crt "$work/ca.pem" > "$work/bundle.pem"
mkdir -p "$work/capath" && cp "$work/ca.pem" "$work/capath/" && openssl rehash "$work/capath" >/dev/null 2>&1 || c_rehash "$work/capath" >/dev/null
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
