# Sourced by the benchmarks that start servers: a scratch HOME with no keyring
# bus, the started servers (their pids go in `pids`) stopped on exit, and the
# pieces every benchmark sets its servers up with.
work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT
export HOME="$work" XDG_CONFIG_HOME="$work/.config"
export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus"

# A free TCP port on loopback.
free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# start_server LOG COMMAND...: runs a server in the background, its output to
# LOG, stopped on exit.
start_server() {
  local log=$1
  shift
  "$@" >"$log" 2>&1 &
  pids+=($!)
}

# wait_for URL [curl options...]: until URL answers, for five seconds at most.
wait_for() {
  local url=$1
  shift
  for _ in $(seq 100); do
    curl -s "$@" -o /dev/null "$url" && return 0
    sleep 0.05
  done
  echo "no answer from $url" >&2
  return 1
}

# A throwaway CA ($work/ca.pem), a certificate for 127.0.0.1 signed by it
# ($work/srv.pem, $work/srv.key), and a hashed directory holding only that CA
# ($work/capath, for SSL_CERT_DIR).
make_tls() {
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=quoll bench CA" \
    -keyout "$work/ca.key" -out "$work/ca.pem" >/dev/null 2>&1
  openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" -keyout "$work/srv.key" \
    -out "$work/srv.csr" >/dev/null 2>&1
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' >"$work/ext"
  openssl x509 -req -in "$work/srv.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial \
    -days 2 -extfile "$work/ext" -out "$work/srv.pem" >/dev/null 2>&1
  mkdir -p "$work/capath" && cp "$work/ca.pem" "$work/capath/"
  openssl rehash "$work/capath" >/dev/null 2>&1 || c_rehash "$work/capath" >/dev/null
}

# small_document FILE: the 1 KB answer of `auth whoami` the benchmarks call.
small_document() {
  /usr/bin/python3 - "$1" <<'PY'
import json, sys
data = {"id": "u_0001", "name": "Ada", "email": "ada@example.com",
        "teams": [{"id": "t%d" % i, "role": "member", "quota": i * 1.5} for i in range(12)]}
open(sys.argv[1], "w").write(json.dumps({"success": True, "data": data}))
PY
}
