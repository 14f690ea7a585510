#!/usr/bin/env bash
# Canvas and session benchmarks: our server beside the Node + better-sqlite3 peer, in one run.
# Usage: bench/data/run.sh [path/to/server]   (default: <repo>/build/vellorin_data_bench_server)
# The server must take --port N and USER_DATA_DIR; vellorin-server itself does once it registers
# the canvas and session routes. Builds nothing.
# Tunables (env): BENCH_DATA_SECONDS (10), BENCH_DATA_CLIENTS (4), BENCH_DATA_MB (5), BENCH_DATA_SESSIONS (1000).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
ours="$(realpath -m "${1:-$repo/build/vellorin_data_bench_server}")"
peer_dir="$repo/bench/peers/node-sqlite"
SECONDS_PER_RUN="${BENCH_DATA_SECONDS:-10}"
CLIENTS="${BENCH_DATA_CLIENTS:-4}"
MB="${BENCH_DATA_MB:-5}"
SESSIONS="${BENCH_DATA_SESSIONS:-1000}"

command -v node >/dev/null || { echo "bench: node is missing" >&2; exit 1; }
[[ -x "$ours" ]] || { echo "bench: no server binary at $ours" >&2; exit 1; }

# shellcheck source=bench/lib.sh
source "$repo/bench/lib.sh"
bench_init vellorin-bench-data
npm_ci_if_needed "$peer_dir"

free_port() { node -e 'const s=require("net").createServer();s.listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})'; }

# start NAME CMD...: a fresh user-data directory, a free port, wait until it answers.
start() {
  local name="$1"; shift
  local port; port="$(free_port)"
  mkdir -p "$tmp/$name"
  USER_DATA_DIR="$tmp/$name" "$@" --port "$port" >"$tmp/$name.log" 2>&1 &
  echo $! >"$tmp/$name.pid"
  local i
  for i in $(seq 1 200); do
    if curl -sf -o /dev/null "http://127.0.0.1:$port/api/list_chat_sessions"; then echo "$port"; return; fi
    sleep 0.05
  done
  log "$name did not start:"; cat "$tmp/$name.log" >&2; kill "$(cat "$tmp/$name.pid")" 2>/dev/null; exit 1
}

measure() {  # measure PORT MODE -> JSON line
  timeout $((SECONDS_PER_RUN + 120)) node "$here/canvas_load.mjs" "$2" --base "http://127.0.0.1:$1" \
    --seconds "$SECONDS_PER_RUN" --clients "$CLIENTS" --mb "$MB" --sessions "$SESSIONS"
}

declare -A result
for side in ours peer; do
  # start runs in a subshell (its output is the port), so the pid comes back through a file.
  if [[ $side == ours ]]; then port="$(start ours "$ours")"; else port="$(start peer node "$peer_dir/server.js")"; fi
  pids+=("$(cat "$tmp/$side.pid")")
  log "$side on port $port: canvas save+open ($MB MiB, $CLIENTS clients, ${SECONDS_PER_RUN}s)"
  result[$side.canvas]="$(measure "$port" canvas)"
  log "$side: list_chat_sessions ($SESSIONS sessions)"
  result[$side.sessions]="$(measure "$port" sessions)"
  kill "${pids[-1]}"; wait "${pids[-1]}" 2>/dev/null || true
done

node - "${result[ours.canvas]}" "${result[peer.canvas]}" "${result[ours.sessions]}" "${result[peer.sessions]}" <<'JS'
const [oc, pc, os, ps] = process.argv.slice(2).map((s) => JSON.parse(s));
const f = (x, d = 1) => (x == null ? "n/a" : x.toFixed(d));
const rows = [
  ["canvas save+open pairs/s", oc.per_second, pc.per_second, oc.per_second / pc.per_second],
  ["canvas pair p50 ms", oc.p50_ms, pc.p50_ms, oc.p50_ms / pc.p50_ms],
  ["canvas pair p99 ms", oc.p99_ms, pc.p99_ms, oc.p99_ms / pc.p99_ms],
  ["list_chat_sessions req/s", os.per_second, ps.per_second, os.per_second / ps.per_second],
  ["list_chat_sessions p50 ms", os.p50_ms, ps.p50_ms, os.p50_ms / ps.p50_ms],
  ["list_chat_sessions p99 ms", os.p99_ms, ps.p99_ms, os.p99_ms / ps.p99_ms],
];
console.log(`document ${oc.document_bytes} bytes, ${oc.clients} clients; ${os.sessions} sessions`);
console.log("| measure | vellorin | node peer | ratio |\n|---|---|---|---|");
for (const [name, a, b, r] of rows) console.log(`| ${name} | ${f(a)} | ${f(b)} | ${f(r, 2)} |`);
JS
