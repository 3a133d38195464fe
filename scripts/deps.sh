#!/usr/bin/env bash
# Installs, with apt-get, the Debian packages that building and testing need and that are
# missing. Safe to run again: it installs nothing when everything is there.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config python3 ccache
  libssl-dev libcurl4-openssl-dev libcpp-httplib-dev nlohmann-json3-dev libzip-dev
  libarchive-dev
  libgtest-dev libgmock-dev libbenchmark-dev
)
if [[ "${1:-}" == "--test" ]]; then
  # The fuzzers need clang with libFuzzer; the benchmarks compare against libplist; the network
  # tests run real proxies (tinyproxy for HTTP, microsocks for SOCKS5); the iPhone simulator
  # makes its pair-record certificates with the openssl tool and is checked against
  # libimobiledevice's own tools; the library benchmark sets metadata reading beside unzip; the
  # maker's service is played by nginx; the page's tests run in Chromium driven from Node
  # (playwright-core comes from npm, tests/ui). Exported archives are checked by other readers
  # (unzip, 7-Zip, Python's zipfile) and measured beside zip and unzip. clang-format checks
  # the sources' layout (scripts/format.sh).
  packages+=(clang-16 libclang-rt-16-dev clang-format-16 libplist-dev tinyproxy-bin microsocks
             openssl libimobiledevice-utils ideviceinstaller unzip nginx chromium nodejs zip p7zip-full)
  # npm comes with some Node builds (NodeSource's); Debian packages it separately.
  command -v npm >/dev/null || packages+=(npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo=""
  [[ $(id -u) -ne 0 ]] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
