#!/usr/bin/env bash
# Runs a Windows program under wine for the tests: one wine prefix outside the checkout, a
# private X display (Xvfb) so that windows can be created, the prefix booted before the program
# starts so that wine's own start-up does not hold the caller's pipes, and no debug noise.
#   wine-run.sh --boot       start Xvfb and the prefix
#   wine-run.sh --stop       end every wine process of the prefix, and Xvfb
#   wine-run.sh prog.exe …   run a program
set -euo pipefail
export WINEPREFIX=${KELVANE_WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/kelvane/wineprefix}
export WINEDEBUG=-all
# The program's users run a Russian Windows; this locale also lets wine use Cyrillic file names.
export LANG=ru_RU.UTF-8 LC_ALL=ru_RU.UTF-8
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
state=$WINEPREFIX.xvfb   # "<display> <pid>" of the Xvfb started by --boot
mkdir -p "$(dirname "$WINEPREFIX")"

start_xvfb() {
  # Xvfb writes the display number it chose to the descriptor; no TCP listener.
  local fifo display pid
  fifo=$(mktemp -u)
  mkfifo "$fifo"
  Xvfb -displayfd 3 -nolisten tcp -screen 0 1920x1080x24 3>"$fifo" >/dev/null 2>&1 &
  pid=$!
  read -r -t 20 display <"$fifo" || true
  rm -f "$fifo"
  if [[ -z ${display:-} ]]; then
    kill "$pid" 2>/dev/null || true
    echo "wine-run: Xvfb did not start" >&2
    return 1
  fi
  echo ":$display $pid" >"$state"
}

stop_xvfb() {
  if [[ -f $state ]]; then
    read -r _ pid <"$state" || true
    [[ -n ${pid:-} ]] && kill "$pid" 2>/dev/null || true
    rm -f "$state"
  fi
}

case "${1:-}" in
  --boot)
    "$wineserver" -k >/dev/null 2>&1 || true
    stop_xvfb
    start_xvfb
    read -r DISPLAY _ <"$state"
    export DISPLAY
    "$wine" wineboot </dev/null >/dev/null 2>&1
    exit 0 ;;
  --stop)
    "$wineserver" -k >/dev/null 2>&1 || true
    stop_xvfb
    exit 0 ;;
esac
if [[ -f $state ]]; then
  read -r DISPLAY _ <"$state"
  export DISPLAY
fi
"$wine" wineboot </dev/null >/dev/null 2>&1
if [[ ${KELVANE_WINE_TEST:-} != 1 ]]; then
  exec "$wine" "$@"
fi
# A test program. On a busy machine wine now and then fails to start a program at all: it ends
# within a second with a failure status and not a byte of output, before the program's main
# ran. A test program always prints its first line, so such a run is started once more; one
# that printed anything keeps its status.
out=$(mktemp)
trap 'rm -f "$out"' EXIT
for attempt in 1 2; do
  status=0
  "$wine" "$@" </dev/null >"$out" 2>&1 || status=$?
  if ((status == 0)) || [[ -s $out ]] || ((attempt == 2)); then
    break
  fi
  echo "wine-run: $1 ended with status $status before printing anything; starting it once more" >&2
done
cat "$out"
exit "$status"
