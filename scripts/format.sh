#!/usr/bin/env bash
# Formats the C++ sources with the repository's .clang-format (clang-format 16, the LLVM the
# fuzzers build with, so that every machine formats alike), or with --check only says which
# files differ and fails. The test command runs the check; run this without arguments before
# committing.
set -euo pipefail
cd "$(dirname "$0")/.."

format=clang-format-16
mapfile -t files < <(git ls-files -- 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' 'bench/*.cpp' 'bench/*.h' \
  'fuzz/*.cpp' 'fuzz/*.h' 'tools/*.cpp' 'tools/*.h')
if [[ "${1:-}" == "--check" ]]; then
  "$format" --dry-run -Werror "${files[@]}"
else
  "$format" -i "${files[@]}"
fi
