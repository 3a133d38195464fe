#!/usr/bin/env bash
# The page tests' npm packages (playwright-core drives Debian's Chromium; axe-core checks
# accessibility): installed from package-lock.json when it changed since the last install.
# With arguments, runs those test files under Node's test runner afterwards.
set -euo pipefail
cd "$(dirname "$0")"
stamp=node_modules/.kelvane-lock
if [[ ! -f $stamp ]] || ! cmp -s package-lock.json "$stamp"; then
  # Playwright's own browser downloads are not wanted: the tests use /usr/bin/chromium.
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error
  cp package-lock.json "$stamp"
fi
if (($#)); then
  exec node --test --test-reporter=tap "$@"
fi
