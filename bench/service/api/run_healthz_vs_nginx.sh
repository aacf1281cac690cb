#!/usr/bin/env bash
# The socket API's request path beside a minimal reference server, in one run: the same load
# client (healthz_bench) sends GET /v1/healthz over kept-alive Unix-socket connections to
#   daemon  healthz_server: api::Server with its full per-request wrapper and envelope
#   nginx   nginx on a unix: listener returning a fixed body of the envelope's size
# at each concurrency, in ROUNDS alternating runs (default 5), and prints for each server the run
# with the median throughput, then the ratio of the two medians (daemon/nginx). Alternating and
# taking medians keeps a busy machine from favouring whichever server ran in a quiet moment.
#
#   [ROUNDS=5] bench/service/api/run_healthz_vs_nginx.sh BUILD_DIR [REQUESTS] [CONCURRENCY...]
#
# BUILD_DIR is configured with -DBUILD_BENCHMARKS=ON (a Release build for figures that mean
# anything) and has healthz_bench and healthz_server built. nginx runs as an ordinary process
# with its own prefix and configuration in a temporary folder; the system service is untouched.
set -euo pipefail

build=${1:?usage: run_healthz_vs_nginx.sh BUILD_DIR [REQUESTS] [CONCURRENCY...]}
requests=${2:-200000}
shift $(($# >= 2 ? 2 : 1))
concurrency=("$@")
[ ${#concurrency[@]} -gt 0 ] || concurrency=(1 4 16)

client=$build/bench/service/api/healthz_bench
server=$build/bench/service/api/healthz_server
nginx=${NGINX:-$(command -v nginx || echo /usr/sbin/nginx)}
for f in "$client" "$server" "$nginx"; do
  [ -x "$f" ] || { echo "missing executable: $f" >&2; exit 2; }
done

work=$(mktemp -d /tmp/ovk-healthz.XXXXXX)
server_pid=
nginx_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  [ -n "$nginx_pid" ] && kill -QUIT "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

wait_for_socket() {
  for _ in $(seq 100); do
    [ -S "$1" ] && return 0
    sleep 0.05
  done
  echo "no socket at $1" >&2
  return 1
}

"$server" --socket="$work/fm.sock" 2>"$work/server.log" &
server_pid=$!

# The same length as the daemon's health envelope, so both move the same bytes.
body='{"ok":true,"data":{"pid":4242,"status":"ok","version":"bench"},"meta":{"request_id":"0123456789abcdef0123456789abcdef","elapsed_ms":0}}'
mkdir -p "$work/nginx/tmp"
cat >"$work/nginx/nginx.conf" <<EOF
worker_processes auto;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx/tmp/body;
  proxy_temp_path $work/nginx/tmp/proxy;
  fastcgi_temp_path $work/nginx/tmp/fastcgi;
  uwsgi_temp_path $work/nginx/tmp/uwsgi;
  scgi_temp_path $work/nginx/tmp/scgi;
  keepalive_requests 100000000;
  keepalive_timeout 60s;
  server {
    listen unix:$work/nginx.sock;
    location / {
      default_type "application/json; charset=utf-8";
      return 200 '$body
';
    }
  }
}
EOF
"$nginx" -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
nginx_pid=$!

wait_for_socket "$work/fm.sock"
wait_for_socket "$work/nginx.sock"

rounds=${ROUNDS:-5}
rate() { sed -E 's/.*req\/s=([0-9]+).*/\1/' <<<"$1"; }
# The run with the median rate among the lines on standard input.
median_run() { awk '{ match($0, /req\/s=[0-9]+/); print substr($0, RSTART + 6, RLENGTH - 6), $0 }' |
  sort -n | awk '{ line[NR] = $0 } END { sub(/^[0-9]+ /, "", line[int((NR + 1) / 2)]); print line[int((NR + 1) / 2)] }'; }

echo "healthz over a Unix socket: $requests requests per run, $rounds alternating runs each," \
  "$(nproc) CPUs, load average $(cut -d' ' -f1 /proc/loadavg) at start"
for c in "${concurrency[@]}"; do
  d_runs=()
  n_runs=()
  for _ in $(seq "$rounds"); do
    d_runs+=("$("$client" --socket="$work/fm.sock" --requests="$requests" --concurrency="$c" --label=daemon)")
    n_runs+=("$("$client" --socket="$work/nginx.sock" --requests="$requests" --concurrency="$c" --label=nginx)")
  done
  d=$(printf '%s\n' "${d_runs[@]}" | median_run)
  n=$(printf '%s\n' "${n_runs[@]}" | median_run)
  echo "$d"
  echo "$n"
  awk -v d="$(rate "$d")" -v n="$(rate "$n")" -v c="$c" \
    'BEGIN { printf "ratio    concurrency=%d daemon/nginx=%.2f (medians)\n", c, d / n }'
done
