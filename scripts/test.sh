#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test
# (unit, integration against the real binary, cross-checks, fuzz runs) through ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh --test

# Compilations are cached between runs (ccache, in the user's cache folder): a run after a
# small change rebuilds only what changed, also in a fresh clone somewhere else, since paths
# inside the checkout are hashed relative to it.
export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-20G}"

fuzz_args=()
if [[ -f fuzz/CMakeLists.txt ]]; then
  # The fuzz targets build with clang in a tree of their own; ctest in the main tree runs them.
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz --target fuzzers
  fuzz_args=(-DKELVANE_FUZZ_BUILD_DIR="$PWD/build/fuzz")
fi

cmake --preset asan "${fuzz_args[@]}" >/dev/null
cmake --build --preset asan
ctest --preset asan

# The Windows executable, cross-built, and its tests under wine (the first run also builds the
# static Windows libraries, about ten minutes).
cmake --workflow --preset windows
