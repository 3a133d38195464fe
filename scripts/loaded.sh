#!/usr/bin/env bash
# Runs a command while two busy CPU workers compete with it, the way a build machine shared
# with other builds does, to show whether tests hold up on a slow machine:
#   scripts/loaded.sh ctest --test-dir build/asan -R Ownership
# The load stops however the command ends; the command's time and status come last, and the
# script exits with that status. Not part of the test command.
set -uo pipefail

if (($# == 0)); then
  echo "usage: $0 command [arguments...]" >&2
  exit 2
fi

if ! command -v stress-ng >/dev/null; then
  echo "Installing: stress-ng"
  sudo=""
  [[ $(id -u) -ne 0 ]] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends stress-ng >/dev/null ||
    { echo "could not install stress-ng" >&2; exit 2; }
fi

# Its own process group, so that stopping it takes its workers along.
setsid stress-ng --cpu 2 --quiet >/dev/null 2>&1 &
load=$!
stop_load() {
  if [[ -n ${load:-} ]]; then
    kill -TERM -- "-$load" 2>/dev/null || kill -TERM "$load" 2>/dev/null
    wait "$load" 2>/dev/null
    load=""
  fi
}
cmd=""
on_signal() {
  [[ -n $cmd ]] && kill -TERM "$cmd" 2>/dev/null
  exit "$1"
}
trap stop_load EXIT
trap 'on_signal 130' INT
trap 'on_signal 143' TERM

# Started aside and awaited, so that a signal to this script is handled at once; the command
# keeps this script's standard input.
started=$EPOCHREALTIME
"$@" 0<&0 &
cmd=$!
wait "$cmd"
status=$?
cmd=""
ended=$EPOCHREALTIME
stop_load

awk -v s="$started" -v e="$ended" -v c="$*" -v st="$status" \
  'BEGIN { printf "loaded.sh: %s took %.1f s under load (exit status %d)\n", c, e - s, st }'
exit "$status"
