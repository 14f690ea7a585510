#!/usr/bin/env bash
# Chat streaming benchmark: our server beside the Node relay peer (node:http, socket.io and the
# openai package), both streaming from one fake model service that runs inside the driver.
# Usage: bench/chat/run.sh [path/to/release/vellorin-server]   (default: <repo>/build/vellorin-server)
# Builds nothing; a missing server binary, or a server that cannot run a chat yet, reads n/a.
# Tunables (env): BENCH_CHAT_DELTAS (1000), BENCH_CHAT_GAP_MS (2), BENCH_CHAT_CONCURRENCY (1,20),
#   BENCH_CHAT_CANCEL_TRIES (20).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
ours="$(realpath -m "${1:-$repo/build/vellorin-server}")"
peer_dir="$repo/bench/peers/node-relay"
DELTAS="${BENCH_CHAT_DELTAS:-1000}"
GAP_MS="${BENCH_CHAT_GAP_MS:-2}"
LEVELS="${BENCH_CHAT_CONCURRENCY:-1,20}"
CANCEL_TRIES="${BENCH_CHAT_CANCEL_TRIES:-20}"

for tool in node curl; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
done

# shellcheck source=bench/lib.sh
source "$repo/bench/lib.sh"
bench_init vellorin-bench-chat
npm_ci_if_needed "$peer_dir"
npm_ci_if_needed "$here"

free_port() { node -e 'const s=require("net").createServer();s.listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})'; }

wait_healthy() { # port
  local i
  for i in $(seq 1 300); do
    if curl -fs -o /dev/null --max-time 1 "http://127.0.0.1:$1/api/health"; then return 0; fi
    sleep 0.1
  done
  return 1
}

# start NAME PORT CMD...: its own user-data directory holding a key for the OpenAI-compatible
# provider (each request names the fake's URL itself); appends "NAME:PORT:PID" to $sides.
sides=()
start() {
  local name="$1" port="$2"; shift 2
  local ud="$tmp/ud-$name"; mkdir -p "$ud"
  printf '[openai]\nurl = "http://127.0.0.1:9/v1"\napi_key = "sk-bench-0123456789"\n' >"$ud/config.toml"
  USER_DATA_DIR="$ud" OPENAI_API_KEY="sk-bench-0123456789" "$@" >"$tmp/$name.log" 2>&1 &
  local pid=$!
  pids+=("$pid")
  if wait_healthy "$port"; then
    sides+=(--side "$name:$port:$pid")
  else
    log "$name did not become healthy; its log:"; tail -20 "$tmp/$name.log" >&2
  fi
}

if [[ -x "$ours" ]]; then
  port="$(free_port)"; start ours "$port" "$ours" --port "$port"
else
  log "no server binary at $ours: its column is n/a"
fi
port="$(free_port)"; start peer "$port" node "$peer_dir/server.js" --port "$port"

out="$(timeout 900 node "$here/driver.mjs" "${sides[@]}" --deltas "$DELTAS" --gap "$GAP_MS" \
  --concurrency "$LEVELS" --cancel-tries "$CANCEL_TRIES")"

node - "$out" "$LEVELS" "$DELTAS" "$GAP_MS" "$CANCEL_TRIES" <<'JS'
const [json, levels, deltas, gap, tries] = process.argv.slice(2);
const r = JSON.parse(json);
const get = (side, path) => path.split(".").reduce((o, k) => (o == null ? undefined : o[k]), r[side]);
const fmt = (v, d) => (typeof v === "number" && Number.isFinite(v) ? v.toFixed(d) : "n/a");
const ratio = (a, b) => (typeof a === "number" && typeof b === "number" && b > 0 ? (a / b).toFixed(2) : "-");
const rows = [];
for (const n of levels.split(",")) {
  rows.push([`delta delay p50, ms, ${n} run(s)`, `c${n}.p50`, 3]);
  rows.push([`delta delay p99, ms, ${n} run(s)`, `c${n}.p99`, 3]);
  rows.push([`server CPU s per 1,000 deltas, ${n} run(s)`, `c${n}.cpuPer1000`, 4]);
}
rows.push([`cancel request to model close, ms (median of ${tries})`, "cancel.fromRequest", 3]);
rows.push([`cancel answer to model close, ms (median of ${tries})`, "cancel.fromAnswer", 3]);
const line = (a, b, c, d) => console.log(`${a.padEnd(48)} ${b.padStart(10)} ${c.padStart(10)} ${d.padStart(7)}`);
console.log();
line("benchmark", "vellorin", "peer", "ratio");
line("---------", "--------", "----", "-----");
for (const [label, key, d] of rows) line(label, fmt(get("ours", key), d), fmt(get("peer", key), d), ratio(get("ours", key), get("peer", key)));
console.log(`${deltas} deltas per run, ${gap} ms apart; ratio = vellorin / peer (lower is better)`);
JS
