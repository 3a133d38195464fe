#!/usr/bin/env bash
# Builds Kelvane (release) and starts it. With a desktop the page opens in the browser;
# without one (or with KELVANE_NO_WINDOW=1) the page address is printed.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release
if [[ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]]; then
  export KELVANE_NO_WINDOW=1
fi
exec build/release/bin/kelvane
