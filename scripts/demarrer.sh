#!/usr/bin/env bash
# Sets up, builds and starts the engine on the bundled config.yaml (127.0.0.1:8137).
set -euo pipefail
racine="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$racine/scripts/installer.sh"
"$racine/scripts/construire.sh"
cd "$racine"
export VISTREL_DATA_DIR="${VISTREL_DATA_DIR:-$racine/donnees}"
exec "${VISTREL_BUILD_DIR:-$racine/build}/TessarineEngine" --config "$racine/config.yaml" "$@"
