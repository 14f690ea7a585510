#!/usr/bin/env bash
# The media endpoints beside the usual tools: uploading a 12-megapixel photo through the
# compression ladder (the server's POST /api/upload_image beside ImageMagick running the same
# ladder), and GET /api/file with Range requests beside nginx serving the same files.
# Usage: bench/media/run.sh [path/to/release/vellorin-server]   (default: <repo>/build/vellorin-server)
# Tunables (env): BENCH_MEDIA_RUNS (5 uploads of each photo), BENCH_WRK_DURATION (3s a round),
#   BENCH_WRK_ROUNDS (5), BENCH_NGINX_WORKERS (1).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
ours="$(realpath -m "${1:-$repo/build/vellorin-server}")"
RUNS="${BENCH_MEDIA_RUNS:-5}"
WRK_DURATION="${BENCH_WRK_DURATION:-3s}"
WRK_ROUNDS="${BENCH_WRK_ROUNDS:-5}"
NGINX_WORKERS="${BENCH_NGINX_WORKERS:-1}"
LIMIT_BYTES=$((3 * 1048576))  # the upload's default limit, 3.0 MiB

# Debian's ImageMagick by its own path: a wrapper of the same name earlier in PATH would time itself.
convert=/usr/bin/convert
identify=/usr/bin/identify
for tool in "$convert" "$identify" wrk curl nginx node; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
done
[[ -x $ours ]] || { echo "bench: no server binary at $ours" >&2; exit 1; }

# shellcheck source=bench/lib.sh
source "$here/../lib.sh"
bench_init vellorin-media

media="$tmp/media"
mkdir -p "$media" "$tmp/ui" "$tmp/ud/files" "$tmp/im"
echo '<!doctype html><title>bench</title>' >"$tmp/ui/index.html"

# A photo-like 12-megapixel picture: a plasma fractal with grain, so JPEG finds detail to keep
# (about 8 MB at quality 96), and the same picture as PNG.
log "making a 4000x3000 photo (JPEG and PNG)"
"$convert" -size 4000x3000 plasma:fractal -blur 0x1 -attenuate 0.22 +noise Gaussian -quality 96 "$media/photo.jpg"
"$convert" "$media/photo.jpg" "$media/photo.png"
# The files served: a 2 MB image and a 50 MB video-sized file.
head -c $((2 * 1024 * 1024)) "$media/photo.png" >"$tmp/ud/files/image.png"
head -c $((50 * 1024 * 1024)) /dev/urandom >"$tmp/ud/files/video.mp4"

free_port() { node -e 'const s=require("net").createServer();s.listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})'; }
now() { date +%s.%N; }
median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }
size_of() { stat -c %s "$1"; }

port="$(free_port)"
USER_DATA_DIR="$tmp/ud" UI_DIST_DIR="$tmp/ui" "$ours" --port "$port" >"$tmp/server.log" 2>&1 &
pids+=("$!")
for _ in $(seq 1 300); do curl -fs -o /dev/null --max-time 1 "http://127.0.0.1:$port/api/health" && break; sleep 0.1; done

# The server: the whole request, from the first byte sent to the answer (decode, ladder, final
# encode and the write to disk).
upload_seconds() { # file
  curl -fs -o /dev/null -w '%{time_total}\n' --max-time 120 -F "file=@$1" "http://127.0.0.1:$port/api/upload_image"
}

# ImageMagick running the same ladder: one decode (kept in its pixel cache), flattening on white,
# qualities 95 to 15, then scales 0.8 to just above 0.3 at quality 70, the last at 30, and the
# result decoded and written again at 95 as the stored file.
im_ladder() { # file
  local src="$tmp/im/src.mpc" out="$tmp/im/c.jpg" w h q f
  "$convert" "$1" -background white -alpha remove -alpha off "$src"
  read -r w h < <("$identify" -format '%w %h\n' "$src")
  for q in 95 85 75 65 55 45 35 25 15; do
    "$convert" "$src" -quality "$q" "$out"
    if (($(size_of "$out") <= LIMIT_BYTES)); then "$convert" "$out" -quality 95 "$tmp/im/stored.jpg"; return; fi
  done
  for f in 0.8 0.7 0.6 0.5 0.4 0.30000000000000016; do
    local sw sh
    sw=$(awk -v w="$w" -v f="$f" 'BEGIN {printf "%d", w * f}')
    sh=$(awk -v h="$h" -v f="$f" 'BEGIN {printf "%d", h * f}')
    "$convert" "$src" -filter Lanczos -resize "${sw}x${sh}!" "$tmp/im/scaled.mpc"
    "$convert" "$tmp/im/scaled.mpc" -quality 70 "$out"
    if (($(size_of "$out") <= LIMIT_BYTES)); then "$convert" "$out" -quality 95 "$tmp/im/stored.jpg"; return; fi
  done
  "$convert" "$tmp/im/scaled.mpc" -quality 30 "$out"
  "$convert" "$out" -quality 95 "$tmp/im/stored.jpg"
}
im_seconds() { # file
  local t0 t1
  t0=$(now)
  im_ladder "$1"
  t1=$(now)
  awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.4f\n", b - a}'
}

declare -A R
for kind in ${BENCH_MEDIA_UPLOADS-jpg png}; do
  f="$media/photo.$kind"
  log "upload photo.$kind ($(size_of "$f") bytes): server then ImageMagick, $RUNS runs each"
  upload_seconds "$f" >/dev/null  # warm-up
  R[ours.$kind]="$(for _ in $(seq 1 "$RUNS"); do upload_seconds "$f"; done | median)"
  R[im.$kind]="$(for _ in $(seq 1 "$RUNS"); do im_seconds "$f"; done | median)"
done

# nginx serving the same folder; its worker runs as another user, so the scratch folder opens up.
chmod -R a+rX "$tmp"
nport="$(free_port)"
nginx_config "worker_processes $NGINX_WORKERS;" "  sendfile on;
  types { image/png png; video/mp4 mp4; }" "    location /api/file/ { alias $tmp/ud/files/; }" "$nport"
nginx -e "$tmp/nginx/logs/error.log" -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" >"$tmp/nginx.out" 2>&1 &
pids+=("$!")
for _ in $(seq 1 100); do curl -fs -o /dev/null --max-time 1 "http://127.0.0.1:$nport/api/file/image.png" && break; sleep 0.1; done

wrk_rps() { # url range
  timeout 120 wrk -c 16 -t 2 -d "$WRK_DURATION" -H "Range: $2" "$1" 2>&1 | awk '/^Requests\/sec:/ {print $2}'
}
declare -a SERVE=(
  "image.png|bytes=0-|2 MB image, whole (Range bytes=0-)"
  "image.png|bytes=1048576-1114111|2 MB image, 64 KiB range"
  "video.mp4|bytes=20971520-22020095|50 MB video, 1 MiB range"
  "video.mp4|bytes=-4194304|50 MB video, last 4 MiB"
)
# Both must answer each request with the same 206 and the same bytes, or the figures mean nothing.
for s in "${SERVE[@]}"; do
  IFS='|' read -r file range _ <<<"$s"
  a="$(curl -s -o "$tmp/a.bin" -w '%{http_code}' -H "Range: $range" "http://127.0.0.1:$port/api/file/$file")"
  b="$(curl -s -o "$tmp/b.bin" -w '%{http_code}' -H "Range: $range" "http://127.0.0.1:$nport/api/file/$file")"
  if [[ $a != 206 || $b != 206 ]] || ! cmp -s "$tmp/a.bin" "$tmp/b.bin"; then
    log "GET /api/file/$file ($range): vellorin $a, nginx $b, or different bytes"; exit 1
  fi
done
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a > 0 && b > 0) printf "%.2f", a / b; else print "n/a" }'; }
# Rounds of the server then nginx, one after the other: the machine's speed drifts over a run, and
# within a round both see the same drift, so the ratio is the median of the rounds' ratios.
for s in "${SERVE[@]}"; do
  IFS='|' read -r file range _ <<<"$s"
  log "GET /api/file/$file ($range): server then nginx, $WRK_ROUNDS rounds"
  ours_rps=() nginx_rps=() ratios=()
  for _ in $(seq 1 "$WRK_ROUNDS"); do
    a="$(wrk_rps "http://127.0.0.1:$port/api/file/$file" "$range")"
    b="$(wrk_rps "http://127.0.0.1:$nport/api/file/$file" "$range")"
    ours_rps+=("$a") nginx_rps+=("$b") ratios+=("$(ratio "$a" "$b")")
  done
  R[ours.$file.$range]="$(printf '%s\n' "${ours_rps[@]}" | median)"
  R[nginx.$file.$range]="$(printf '%s\n' "${nginx_rps[@]}" | median)"
  R[ratio.$file.$range]="$(printf '%s\n' "${ratios[@]}" | median)"
done

printf '%-48s %12s %12s %8s\n' "upload of a 12 MP photo, median seconds" "vellorin" "ImageMagick" "speed-up"
for kind in ${BENCH_MEDIA_UPLOADS-jpg png}; do
  printf '%-48s %12s %12s %7sx\n' "photo.$kind ($(size_of "$media/photo.$kind") bytes)" "${R[ours.$kind]}" "${R[im.$kind]}" \
    "$(ratio "${R[im.$kind]}" "${R[ours.$kind]}")"
done
printf '\n%-48s %12s %12s %8s\n' "GET /api/file, median req/s (wrk -c16 -t2)" "vellorin" "nginx" "ratio"
for s in "${SERVE[@]}"; do
  IFS='|' read -r file range label <<<"$s"
  printf '%-48s %12s %12s %8s\n' "$label" "${R[ours.$file.$range]}" "${R[nginx.$file.$range]}" "${R[ratio.$file.$range]}"
done
