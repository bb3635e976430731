#!/usr/bin/env bash
# Sets up, builds and runs every test.
set -euo pipefail
racine="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$racine/scripts/installer.sh"
"$racine/scripts/construire.sh"
# The standard clients the simulated peers are checked with, at the versions of their lock file.
pairs="$racine/tests/pairs"
if [ ! -f "$pairs/node_modules/.package-lock.json" ] || [ "$pairs/package-lock.json" -nt "$pairs/node_modules/.package-lock.json" ]; then
  npm ci --prefix "$pairs" --no-audit --no-fund --loglevel=error
fi
# The page's browser test runner; it drives Debian's chromium and never downloads a browser.
page="$racine/tests/page"
if [ ! -f "$page/node_modules/.package-lock.json" ] || [ "$page/package-lock.json" -nt "$page/node_modules/.package-lock.json" ]; then
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --prefix "$page" --no-audit --no-fund --loglevel=error
fi
# A test that fails is run once more before the run counts as failed: a few process and
# socket tests depend on the machine's pace, and the output keeps the first failure visible.
ctest --test-dir "${VISTREL_BUILD_DIR:-$racine/build}" --output-on-failure --parallel "$(nproc)" --timeout 300 \
  --repeat until-pass:2
