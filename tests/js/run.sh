#!/usr/bin/env bash
# Runs the realtime conformance suite.
#   VELLORIN_BIN=path/to/vellorin-server ./run.sh     (default: ../../build-asan/vellorin-server)
#   VELLORIN_TARGET=peer ./run.sh                      (the Node reference peer in bench/peers/node-socketio)
#   ./run.sh origin.test.js heartbeat.test.js          (a subset)
# npm packages are installed with `npm ci` only when node_modules is missing or the lock file changed.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
peer="$(cd "$here/../../bench/peers/node-socketio" && pwd)"

# Never let a package fetch a browser; the suite uses the system's chromium.
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1

npm_ci_if_needed() {
  local dir="$1" stamp="$1/node_modules/.lock-sha256" want
  want="$(sha256sum "$dir/package-lock.json" | cut -d' ' -f1)"
  if [[ ! -f "$stamp" || "$(cat "$stamp")" != "$want" ]]; then
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
    echo "$want" >"$stamp"
  fi
}

npm_ci_if_needed "$here"
if [[ "${VELLORIN_TARGET:-}" == "peer" ]]; then
  npm_ci_if_needed "$peer"
else
  bin="$(cd "$here" && realpath -m "${VELLORIN_BIN:-../../build-asan/vellorin-server}")"
  if [[ ! -x "$bin" ]]; then
    echo "run.sh: server binary $bin not found; build it or set VELLORIN_BIN (VELLORIN_TARGET=peer runs the reference peer)" >&2
    exit 1
  fi
  export VELLORIN_BIN="$bin"
fi

cd "$here"
if (($# == 0)); then set -- *.test.js; fi
jobs="${VELLORIN_TEST_JOBS:-$(($(nproc) < 8 ? $(nproc) : 8))}"
exec node --test --test-concurrency="$jobs" --test-timeout=90000 "$@"
