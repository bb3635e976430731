#!/usr/bin/env bash
# Sets up, builds and runs every test.
set -euo pipefail
racine="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$racine/scripts/installer.sh"
"$racine/scripts/construire.sh"
ctest --test-dir "${VISTREL_BUILD_DIR:-$racine/build}" --output-on-failure --parallel "$(nproc)" --timeout 300
