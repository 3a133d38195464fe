#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test
# (unit, integration against the real binary, cross-checks, fuzz runs) through ctest.
set -euo pipefail
cd "$(dirname "$0")/.."

# Each phase reports its time, so that a slow run shows where the time went.
phase() {
  local name=$1 started=$EPOCHSECONDS
  shift
  "$@"
  echo "test.sh: $name took $((EPOCHSECONDS - started)) s" >&2
}

phase "set-up" bash scripts/deps.sh --test

# The sources' layout first: it takes a second, and a run should not build for half an hour
# to fail on a line break.
phase "format check" bash scripts/format.sh --check

# Compilations are cached between runs (ccache, in the user's cache folder): a run after a
# small change rebuilds only what changed, also in a fresh clone somewhere else, since paths
# inside the checkout are hashed relative to it.
export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-20G}"

fuzz_args=()
if [[ -f fuzz/CMakeLists.txt ]]; then
  # The fuzz targets build with clang in a tree of their own; ctest in the main tree runs them.
  # The same tree compiles the whole program once more for clang's thread-safety analysis.
  cmake --preset fuzz >/dev/null
  phase "fuzz build" cmake --build --preset fuzz --target fuzzers thread_safety
  fuzz_args=(-DKELVANE_FUZZ_BUILD_DIR="$PWD/build/fuzz")
fi

cmake --preset asan "${fuzz_args[@]}" >/dev/null
phase "sanitizer build" cmake --build --preset asan
phase "ctest" ctest --preset asan

# The Windows executable, cross-built, and its tests under wine. The static Windows libraries
# are a phase of their own (the first run builds them, about ten minutes; later runs find them
# cached); the configure step takes them through the variable the toolchain file reads.
windows_prefix=$(phase "Windows libraries" bash scripts/windows-deps.sh | tail -n 1)
export KELVANE_WINDOWS_PREFIX=$windows_prefix
phase "Windows build and wine tests" cmake --workflow --preset windows
