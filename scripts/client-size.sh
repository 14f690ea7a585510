#!/usr/bin/env bash
# Prints the size of the web client's JavaScript as the browser downloads it: the bytes of every
# script in the production build's assets folder, and the same files each gzipped at level 9.
#   scripts/client-size.sh [assets folder]     (default: react/dist/assets)
set -euo pipefail
dir="${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/react/dist/assets}"
shopt -s nullglob
files=("$dir"/*.js "$dir"/*.mjs)
if ((${#files[@]} == 0)); then
  echo "client-size: no JavaScript in $dir; build the client first (make client)" >&2
  exit 1
fi
raw=0
gz=0
for f in "${files[@]}"; do
  raw=$((raw + $(stat -c %s "$f")))
  gz=$((gz + $(gzip -9 -c "$f" | wc -c)))
done
mib() { awk -v b="$1" 'BEGIN { printf "%.2f", b / 1048576 }'; }
echo "client JavaScript: ${#files[@]} files, $raw bytes ($(mib "$raw") MiB), gzip $gz bytes ($(mib "$gz") MiB)"
