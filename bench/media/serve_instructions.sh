#!/usr/bin/env bash
# The user-space work of one file answer, as instructions counted by Valgrind's callgrind: the
# server and nginx each serve the same 64 KiB range of a 2 MB file over one keep-alive connection.
# Unlike requests per second, the count does not move with the machine's load or clock, so it shows
# what a change to the request path costs. Kernel time (the sendfile itself) is not counted.
# Usage: bench/media/serve_instructions.sh [path/to/release/vellorin-server]
# Tunables (env): BENCH_SERVE_REQUESTS (2000 counted, after 200 uncounted).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
ours="$(realpath -m "${1:-$repo/build/vellorin-server}")"
N="${BENCH_SERVE_REQUESTS:-2000}"
for tool in valgrind callgrind_control nginx node curl; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
done
[[ -x $ours ]] || { echo "bench: no server binary at $ours" >&2; exit 1; }

# shellcheck source=bench/lib.sh
source "$here/../lib.sh"
bench_init vellorin-serve-instr
mkdir -p "$tmp/ud/files" "$tmp/ui"
echo '<!doctype html><title>bench</title>' >"$tmp/ui/index.html"
head -c $((2 * 1024 * 1024)) /dev/urandom >"$tmp/ud/files/image.png"
chmod -R a+rX "$tmp"

free_port() { node -e 'const s=require("net").createServer();s.listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})'; }

# COUNT requests for the range, one after the other on one connection, each read to its last byte.
cat >"$tmp/client.js" <<'JS'
const net = require("net");
const [port, count] = process.argv.slice(2).map(Number);
const req = `GET /api/file/image.png HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nRange: bytes=1048576-1114111\r\n\r\n`;
const sock = net.connect(port, "127.0.0.1");
let buf = Buffer.alloc(0), done = 0, need = -1;
sock.on("connect", () => sock.write(req));
sock.on("data", (d) => {
  buf = Buffer.concat([buf, d]);
  for (;;) {
    if (need < 0) {
      const end = buf.indexOf("\r\n\r\n");
      if (end < 0) return;
      const head = buf.subarray(0, end).toString();
      const m = /content-length:\s*(\d+)/i.exec(head);
      if (!head.startsWith("HTTP/1.1 206") || !m) { console.error("bench: unexpected answer " + head.split("\r\n")[0]); process.exit(1); }
      need = Number(m[1]);
      buf = buf.subarray(end + 4);
    }
    if (buf.length < need) return;
    buf = buf.subarray(need);
    need = -1;
    if (++done === count) { sock.end(); return; }
    sock.write(req);
  }
});
sock.on("error", (e) => { console.error("bench: " + e.message); process.exit(1); });
JS

# Runs COMMAND... under callgrind with counting off, sends the uncounted requests, counts N, and
# leaves the instructions per request in $result.
count_instructions() { # port label command...
  local port="$1" label="$2" pid total
  shift 2
  valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$tmp/$label.out" "$@" >"$tmp/$label.log" 2>&1 &
  pid=$!
  pids+=("$pid")
  for _ in $(seq 1 300); do curl -fs -o /dev/null --max-time 2 -r 0-0 "http://127.0.0.1:$port/api/file/image.png" && break; sleep 0.2; done
  timeout 120 node "$tmp/client.js" "$port" 200
  # settings.json is read again on every request for two seconds after it was written
  sleep 3
  callgrind_control -i on "$pid" >/dev/null 2>&1
  timeout 300 node "$tmp/client.js" "$port" "$N"
  callgrind_control -i off "$pid" >/dev/null 2>&1
  callgrind_control -d "$pid" >/dev/null 2>&1
  for _ in $(seq 1 50); do [[ -s $tmp/$label.out.1 ]] && grep -q '^totals:' "$tmp/$label.out.1" && break; sleep 0.2; done
  total="$(awk '/^totals:/ {print $2}' "$tmp/$label.out.1")"
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  result=$((total / N))
}

port="$(free_port)"
log "vellorin under callgrind: 200 requests, then $N counted"
export USER_DATA_DIR="$tmp/ud" UI_DIST_DIR="$tmp/ui"
count_instructions "$port" ours "$ours" --port "$port"
a="$result"

nport="$(free_port)"
nginx_config "master_process off;
worker_processes 1;" "  sendfile on;
  # the counted requests share one connection, which nginx would close after its default 1000
  keepalive_requests 100000;
  types { image/png png; }" "    location /api/file/ { alias $tmp/ud/files/; }" "$nport"
log "nginx under callgrind: 200 requests, then $N counted"
count_instructions "$nport" nginx nginx -e "$tmp/nginx/logs/error.log" -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf"
b="$result"

printf '%-52s %10s %10s %8s\n' "user-space instructions per 64 KiB range answer" "vellorin" "nginx" "ratio"
printf '%-52s %10s %10s %8s\n' "GET /api/file, one keep-alive connection" "$a" "$b" "$(awk -v a="$a" -v b="$b" 'BEGIN {printf "%.2f", a / b}')"
