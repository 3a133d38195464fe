#!/usr/bin/env bash
# Runs a Windows program under wine for the tests: one wine prefix outside the checkout,
# booted before the program starts so that wine's own start-up does not hold the caller's
# pipes, and no debug noise.
#   wine-run.sh --boot       create or start the prefix
#   wine-run.sh --stop       end every wine process of the prefix
#   wine-run.sh prog.exe …   run a program
set -euo pipefail
export WINEPREFIX=${KELVANE_WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/kelvane/wineprefix}
export WINEDEBUG=-all
# The program's users run a Russian Windows; this locale also lets wine use Cyrillic file names.
export LANG=ru_RU.UTF-8 LC_ALL=ru_RU.UTF-8
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
mkdir -p "$(dirname "$WINEPREFIX")"
case "${1:-}" in
  --boot)
    "$wine" wineboot </dev/null >/dev/null 2>&1
    exit 0 ;;
  --stop)
    "$wineserver" -k >/dev/null 2>&1 || true
    exit 0 ;;
esac
"$wine" wineboot </dev/null >/dev/null 2>&1
exec "$wine" "$@"
