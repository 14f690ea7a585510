#!/usr/bin/env bash
# Side-by-side benchmarks of vellorin-server against the Node reference peer (and nginx for the UI page).
# Usage: bench/run.sh [path/to/release/vellorin-server]      (default: <repo>/build/vellorin-server)
# Builds nothing. A missing server binary is reported as n/a and the other side is still measured.
# Tunables (env): BENCH_WRK_DURATION (10s), BENCH_PING_WARMUP (2), BENCH_PING_DURATION (8),
#   BENCH_STARTUP_RUNS (20), BENCH_LOAD_PROCS (half the cores, 2..8), BENCH_NGINX_WORKERS (1),
#   BENCH_UPLOAD_MIB (200).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/.." && pwd)"
ours="$(realpath -m "${1:-$repo/build/vellorin-server}")"
peer_dir="$here/peers/node-socketio"
load_dir="$here/load"

WRK_DURATION="${BENCH_WRK_DURATION:-10s}"
PING_WARMUP="${BENCH_PING_WARMUP:-2}"
PING_DURATION="${BENCH_PING_DURATION:-8}"
STARTUP_RUNS="${BENCH_STARTUP_RUNS:-20}"
# enough client processes that the clients are not the limit (checked: the peer saturates at 4)
ncpu="$(nproc)"
LOAD_PROCS="${BENCH_LOAD_PROCS:-$((ncpu / 2 > 8 ? 8 : (ncpu / 2 < 2 ? 2 : ncpu / 2)))}"
NGINX_WORKERS="${BENCH_NGINX_WORKERS:-1}"
UPLOAD_MIB="${BENCH_UPLOAD_MIB:-200}"

for tool in node wrk curl; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
done

# shellcheck source=bench/lib.sh
source "$here/lib.sh"
bench_init vellorin-bench

npm_ci_if_needed "$peer_dir"
npm_ci_if_needed "$load_dir"

# The UI page every side serves: one index.html of a realistic size.
ui="$tmp/ui"
mkdir -p "$ui/assets"
{
  echo '<!doctype html><html lang="en"><head><meta charset="utf-8">'
  echo '<meta name="viewport" content="width=device-width, initial-scale=1"><title>Vellorin</title>'
  echo '<link rel="stylesheet" href="/assets/index.css"><script type="module" crossorigin src="/assets/index.js"></script>'
  for i in $(seq 1 12); do echo "<link rel=\"modulepreload\" href=\"/assets/chunk-$i.js\">"; done
  echo '</head><body><div id="root"></div><noscript>This application needs JavaScript.</noscript></body></html>'
} >"$ui/index.html"
echo 'export {};' >"$ui/assets/index.js"
chmod -R a+rX "$tmp"

free_port() { node -e 'const s=require("net").createServer();s.listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})'; }

wait_healthy() { # port path
  local i
  for i in $(seq 1 300); do
    if curl -fs -o /dev/null --max-time 1 "http://127.0.0.1:$1$2"; then return 0; fi
    sleep 0.1
  done
  return 1
}

started_pid=""
start_server() { # name port cmd...
  local name="$1" port="$2"; shift 2
  local ud="$tmp/ud-$name"; mkdir -p "$ud"
  USER_DATA_DIR="$ud" UI_DIST_DIR="$ui" "$@" >"$tmp/$name.log" 2>&1 &
  started_pid=$!
  pids+=("$started_pid")
  if ! wait_healthy "$port" /api/health; then
    log "$name did not become healthy; its log:"; tail -20 "$tmp/$name.log" >&2; return 1
  fi
}

stop_pid() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

wrk_rps() { # url
  timeout 120 wrk -c 32 -t 2 -d "$WRK_DURATION" "$1" 2>&1 | awk '/^Requests\/sec:/ {print $2}'
}

pingpong() { # port transport clients
  timeout 180 node "$load_dir/pingpong.js" --url "http://127.0.0.1:$1" --transport "$2" --clients "$3" \
    --procs "$LOAD_PROCS" --warmup "$PING_WARMUP" --duration "$PING_DURATION" |
    node -e 'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>{const r=JSON.parse(s);if(r.errors)console.error(`bench: ${r.errors} client errors`);console.log(r.perSec.toFixed(0))})'
}

startup_ms() { timeout 300 node "$load_dir/startup.js" --mode startup --runs "$STARTUP_RUNS" --ui "$ui" -- "$@" | node -pe 'JSON.parse(require("fs").readFileSync(0)).medianMs.toFixed(1)'; }
rss_mib() { timeout 60 node "$load_dir/startup.js" --mode rss --ui "$ui" -- "$@" | node -pe '(JSON.parse(require("fs").readFileSync(0)).rssKiB/1024).toFixed(1)'; }

declare -A R
measure_realtime_side() { # key cmd... (with {port})
  local key="$1"; shift
  local port; port="$(free_port)"
  local argv=("${@//\{port\}/$port}")
  log "$key: starting"
  start_server "$key" "$port" "${argv[@]}" || return 1
  local pid="$started_pid"
  log "$key: wrk /api/health"; R[$key.health]="$(wrk_rps "http://127.0.0.1:$port/api/health")"
  log "$key: ping/pong, 100 WebSocket clients"; R[$key.ws]="$(pingpong "$port" websocket 100)"
  log "$key: ping/pong, 20 polling clients"; R[$key.poll]="$(pingpong "$port" polling 20)"
  if [[ "$key" == ours ]]; then
    log "$key: wrk GET /"; R[$key.index]="$(wrk_rps "http://127.0.0.1:$port/")"
  fi
  stop_pid "$pid"
  log "$key: start-up x$STARTUP_RUNS"; R[$key.startup]="$(startup_ms "$@")"
  log "$key: idle RSS"; R[$key.rss]="$(rss_mib "$@")"
}

# A large multipart upload through the test hooks' upload route: resident memory while it streams,
# and the ping latency of 20 WebSocket clients before and during it. Ours only: the peer has no
# such route.
measure_upload() {
  local port; port="$(free_port)"
  log "ours: $UPLOAD_MIB MiB multipart upload beside 20 pinging clients"
  start_server upload "$port" env VELLORIN_TEST_HOOKS=1 "$ours" --port "$port" || return 1
  local pid="$started_pid" out
  out="$(timeout 300 node "$load_dir/upload.js" --url "http://127.0.0.1:$port" --pid "$pid" --clients 20 --mib "$UPLOAD_MIB")"
  log "upload: $out"
  local key
  for key in status rss_before_mib rss_peak_mib ping_p99_quiet_ms ping_p99_upload_ms upload_ms; do
    R[ours.upload.$key]="$(node -pe "JSON.parse(process.argv[1]).$key" "$out")"
  done
  [[ "${R[ours.upload.status]}" == 200 ]] || log "upload answered ${R[ours.upload.status]}"
  stop_pid "$pid"
}

have_ours=0
if [[ -x "$ours" ]]; then
  have_ours=1
  measure_realtime_side ours "$ours" --port '{port}'
  measure_upload
else
  log "no server binary at $ours: its column is n/a"
fi
measure_realtime_side peer node "$peer_dir/server.js" --port '{port}'

# nginx serving the same index.html with the same three no-cache headers
if command -v nginx >/dev/null; then
  nport="$(free_port)"
  nginx_config "worker_processes $NGINX_WORKERS;" "" "    root $ui;
    location = / {
      default_type text/html;
      try_files /index.html =404;
      add_header Cache-Control \"no-store, no-cache, must-revalidate, max-age=0\" always;
      add_header Pragma \"no-cache\" always;
      add_header Expires \"0\" always;
    }" "$nport"
  nginx -e "$tmp/nginx/logs/error.log" -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" >"$tmp/nginx.out" 2>&1 &
  npid=$!
  pids+=("$npid")
  if wait_healthy "$nport" /; then
    log "nginx: wrk GET /"; R[nginx.index]="$(wrk_rps "http://127.0.0.1:$nport/")"
  else
    log "nginx did not start:"; cat "$tmp/nginx.out" "$tmp/nginx/logs/error.log" >&2 || true
  fi
  stop_pid "$npid"
else
  log "nginx is missing: GET / comparison skipped"
fi

# ---- table ----
ratio() { # ours other
  if [[ -n "$1" && -n "$2" && "$1" != n/a && "$2" != n/a ]]; then
    awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'
  else
    echo "-"
  fi
}
val() { local v="${R[$1]:-}"; echo "${v:-n/a}"; }
row() { # label unit oursKey otherName otherKey
  local o; o="$( ((have_ours)) && val "$2" || echo n/a)"
  local p; p="$(val "$4")"
  printf '%-44s %14s %14s  %-10s %8s\n' "$1" "$o" "$p" "$3" "$(ratio "$o" "$p")"
}
echo
printf '%-44s %14s %14s  %-10s %8s\n' "benchmark" "vellorin" "other" "other is" "ratio"
printf '%-44s %14s %14s  %-10s %8s\n' "---------" "--------" "-----" "--------" "-----"
row "/api/health req/s (wrk -c32 -t2 -d$WRK_DURATION)" ours.health peer peer.health
row "ping/pong round trips/s, 100 WebSocket" ours.ws peer peer.ws
row "ping/pong round trips/s, 20 polling" ours.poll peer peer.poll
row "start-up to first healthy answer, ms (median)" ours.startup peer peer.startup
row "idle RSS, MiB" ours.rss peer peer.rss
row "GET / (index.html) req/s (wrk -c32 -t2)" ours.index nginx nginx.index
row "RSS before a $UPLOAD_MIB MiB upload, MiB" ours.upload.rss_before_mib - none
row "RSS peak during the upload, MiB" ours.upload.rss_peak_mib - none
row "ping p99 of 20 WebSocket clients, quiet, ms" ours.upload.ping_p99_quiet_ms - none
row "ping p99 of 20 clients during the upload, ms" ours.upload.ping_p99_upload_ms - none
row "the upload, ms" ours.upload.upload_ms - none
echo "ratio = vellorin / other (higher is better for req/s, lower is better for ms and MiB)"
