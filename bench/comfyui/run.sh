#!/usr/bin/env bash
# Render jobs against the fake ComfyUI (tests/fakes/fake_comfyui.mjs): a job whose fake sends 100
# progress messages and then four 4-megapixel PNG outputs, and a job with one large video output.
# Measured for the server: the time from the fake's last message to "ostrel_render_result", the
# server's CPU time during the job and its peak resident memory from the job's start; beside it the
# same for a plain Node client of the same fake (bench/comfyui/peer.mjs: submit, follow the
# WebSocket, stream the outputs to disk), with ratios.
# Usage: bench/comfyui/run.sh [path/to/release/vellorin-server]   (default: <repo>/build-rel/vellorin-server)
#   build it with: cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELLORIN_TESTS=OFF && cmake --build build-rel
# Tunables (env): BENCH_COMFY_RUNS (5), BENCH_COMFY_VIDEO_MB (256).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
ours="$(realpath -m "${1:-$repo/build-rel/vellorin-server}")"
[[ -x $ours ]] || { echo "bench: no server binary at $ours (see the usage line of $0)" >&2; exit 1; }
command -v node >/dev/null || { echo "bench: node is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }

# shellcheck source=bench/lib.sh
source "$here/../lib.sh"
bench_init vellorin-comfy
npm_ci_if_needed "$repo/tests/js"

node "$here/driver.mjs" "$ours" "$tmp" "${BENCH_COMFY_RUNS:-5}" "${BENCH_COMFY_VIDEO_MB:-256}"
