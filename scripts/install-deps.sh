#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent and quick when everything is present: apt is touched only for missing packages.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config clang-19 libclang-rt-19-dev
  # make format-check; .clang-format is written for this version.
  clang-format
  # Asio, Beast and URL are used as headers and compiled into the server.
  libboost1.81-dev libcurl4-gnutls-dev nlohmann-json3-dev libsqlite3-dev
  # libmediainfo-dev depends on the GnuTLS build of libcurl, so that is the one we build against.
  libgnutls28-dev libtomlplusplus-dev libvips-dev libjpeg62-turbo-dev libmediainfo-dev ca-certificates
  libgtest-dev libgmock-dev
  chromium
  wrk nginx-light tinyproxy openssl curl sqlite3
  # bench/media runs the same compression ladder with ImageMagick beside the server, and counts
  # the instructions of a file answer under callgrind
  imagemagick valgrind
  # the PNG row reader's inflate: streaming, and fast enough to keep pace with the row unfiltering
  libisal-dev
  # the benchmarks' SQLite peer builds its native module with these
  python3 make g++
)

missing=()
# The machine image ships Node.js with its own npm; Debian's npm package conflicts with it.
if ! command -v npm >/dev/null 2>&1; then PACKAGES+=(nodejs npm); fi
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
