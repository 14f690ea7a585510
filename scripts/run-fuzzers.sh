#!/usr/bin/env bash
# Runs every libFuzzer target in the given build directory for FUZZ_SECONDS each, starting from a
# copy of its seed corpus under tests/fuzz/corpus/<target> when it has one (from nothing otherwise);
# any crash, leak or sanitizer report fails the run.
set -euo pipefail
dir=${1:?build dir}
seconds=${FUZZ_SECONDS:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
found=0
# GLib's slice allocator keeps per-thread caches that the leak checker reports once the libvips
# worker thread holding one has ended. It reads this when the library loads, before a fuzzer's own
# start-up could set it; with plain malloc every leak reported is a real one.
export G_SLICE=always-malloc
for fuzzer in "$dir"/fuzz/*_fuzz; do
  [[ -x $fuzzer ]] || continue
  name=$(basename "$fuzzer")
  corpus=$(mktemp -d)
  if [[ -d $root/tests/fuzz/corpus/$name ]]; then
    cp -r "$root/tests/fuzz/corpus/$name/." "$corpus/"
  fi
  echo "fuzz: $name for ${seconds}s"
  if ! "$fuzzer" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=0 \
      -artifact_prefix="$dir/" "$corpus" >"$dir/$name.log" 2>&1; then
    echo "fuzz: $name FOUND A PROBLEM; see $dir/$name.log"
    tail -40 "$dir/$name.log"
    found=1
  fi
  rm -rf "$corpus"
done
exit $found
