#!/usr/bin/env bash
# `--all` over a real-looking network: nginx with TLS serves PAGES pages of a GET
# listing (`task resource list`), once with HTTP/2 and once with HTTP/1.1 only,
# each behind bench/latproxy.py adding DELAY_MS each way. quoll fetches them with
# --all --concurrency CONC, side by side with `curl --parallel --parallel-max CONC`
# over the same page URLs. Connections are counted in nginx's log ($connection),
# never from quoll's own view. With a second binary (an earlier build) its run is
# measured too.
# Usage: bench/multiplex.sh [path/to/quoll] [path/to/earlier/quoll]
# Environment: RUNS (default 10), PAGES (default 100), SIZE (rows a page, default
# 50), CONC (default 8), DELAY_MS (default 25).
set -euo pipefail
cd "$(dirname "$0")/.."
Q="${1:-$PWD/build/release/quoll}"
B="${2:-}"
RUNS="${RUNS:-10}"
PAGES="${PAGES:-100}"
SIZE="${SIZE:-50}"
CONC="${CONC:-8}"
DELAY_MS="${DELAY_MS:-25}"
NGINX="${NGINX:-/usr/sbin/nginx}"
[ -x "$NGINX" ] || { echo "nginx missing: apt-get install nginx" >&2; exit 1; }
source bench/sandbox.sh
bins=("$Q")
[ -n "$B" ] && bins+=("$B")

make_tls
mkdir -p "$work/www/pages" "$work/nginx"
/usr/bin/python3 - "$work/www/pages" "$PAGES" "$SIZE" <<'PY'
import json, sys
out, pages, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for p in range(1, pages + 1):
    rows = [{"goodsId": "g-%06d" % ((p - 1) * size + i), "name": "gpu-%d" % i,
             "price": i * 1.25, "category": 3} for i in range(size)]
    doc = {"success": True, "data": {"list": rows, "total": pages * size,
                                     "pageNum": p, "pageSize": size}}
    open("%s/page%d.json" % (out, p), "w").write(json.dumps(doc, separators=(",", ":")))
PY
h2=$(free_port)
h1=$(free_port)
cat >"$work/nginx/nginx.conf" <<CONF
user root;
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  log_format c '\$connection \$connection_requests \$server_protocol \$request_uri';
  access_log $work/nginx/access.log c;
  client_body_temp_path $work/nginx; proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx; uwsgi_temp_path $work/nginx; scgi_temp_path $work/nginx;
  default_type application/json;
  keepalive_requests 100000;
  server {
    listen 127.0.0.1:$h2 ssl http2;
    listen 127.0.0.1:$h1 ssl;
    ssl_certificate $work/srv.pem;
    ssl_certificate_key $work/srv.key;
    root $work/www;
    location /api/task/goods/list-by-category { try_files /pages/page\$arg_pageNum.json =404; }
  }
}
CONF
start_server "$work/nginx/out.log" "$NGINX" -e "$work/nginx/error.log" -c "$work/nginx/nginx.conf" -p "$work/nginx"
p2=$(free_port)
p1=$(free_port)
start_server /dev/null /usr/bin/python3 bench/latproxy.py "$p2" "$h2" "$DELAY_MS" "$work/proxy2.log"
start_server /dev/null /usr/bin/python3 bench/latproxy.py "$p1" "$h1" "$DELAY_MS" "$work/proxy1.log"
wait_for "https://127.0.0.1:$h2/api/task/goods/list-by-category?pageNum=1" --cacert "$work/ca.pem" || { cat "$work/nginx/out.log" "$work/nginx/error.log" >&2; exit 1; }
wait_for "https://127.0.0.1:$p2/api/task/goods/list-by-category?pageNum=1" --cacert "$work/ca.pem"
wait_for "https://127.0.0.1:$p1/api/task/goods/list-by-category?pageNum=1" --cacert "$work/ca.pem"

for port in $p2 $p1; do
  : >"$work/urls$port"
  for p in $(seq "$PAGES"); do
    echo "url = \"https://127.0.0.1:$port/api/task/goods/list-by-category?goodsBackCategory=3&pageNum=$p&pageSize=$SIZE\"" >>"$work/urls$port"
    echo "output = \"/dev/null\"" >>"$work/urls$port"
  done
done
quoll() {  # BINARY PORT
  env -u SSL_CERT_FILE SSL_CERT_DIR="$work/capath" "$1" task resource list --all --quiet --goods-back-category 3 \
    --limit "$SIZE" --concurrency "$CONC" --base-url "https://127.0.0.1:$2" --api-key k
}
curls() {  # PORT
  curl -s -S --no-progress-meter --parallel --parallel-max "$CONC" --cacert "$work/ca.pem" -K "$work/urls$1"
}
export -f quoll curls
export work SIZE CONC

for port in $p2 $p1; do
  proto=HTTP/2; [ "$port" = "$p1" ] && proto=HTTP/1.1
  echo "## $PAGES pages of $SIZE over $proto, TLS, ${DELAY_MS} ms each way, $CONC at once"
  cmds=("curls $port")
  for b in "${bins[@]}"; do cmds+=("quoll $b $port"); done
  for c in "${cmds[@]}"; do  # what each fetches, and the connections it opened
    : >"$work/nginx/access.log"
    out=$(bash -c "$c")
    sleep 0.3
    rows=""
    [ -n "$out" ] && rows=", $(echo "$out" | /usr/bin/python3 -c 'import json,sys; print(len(json.load(sys.stdin)["list"]))') rows"
    echo "$c: $(wc -l <"$work/nginx/access.log") requests, $(cut -d' ' -f1 "$work/nginx/access.log" | sort -u | wc -l) connections$rows"
  done
  hyperfine --shell bash --warmup 1 --runs "$RUNS" --export-markdown "$work/mux.md" "${cmds[@]}" >/dev/null
  cat "$work/mux.md"
  echo
done
