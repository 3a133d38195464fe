#!/usr/bin/env bash
# Screenshots of the page: the program with the test doubles (fake ipatool, simulated iPhone)
# in a few telling states, at 1440, 900 and 600 px, light and dark, Russian and English, in
# build/screenshots/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh --test
cmake --preset asan >/dev/null
cmake --build --preset asan --target kelvane fake_ipatool
bash tests/ui/run.sh
rm -rf build/screenshots
node tests/ui/screenshots.js "$PWD/build/screenshots"
echo "Screenshots: $PWD/build/screenshots"
