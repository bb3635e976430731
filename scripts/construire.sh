#!/usr/bin/env bash
# Configures and builds the engine in build/ (Ninja, ccache when present); CMAKE_BUILD_PARALLEL_LEVEL
# bounds the jobs (all processors by default).
set -euo pipefail
racine="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dossier="${VISTREL_BUILD_DIR:-$racine/build}"
export CCACHE_BASEDIR="$racine"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
export CCACHE_NOHASHDIR=1
type="${VISTREL_BUILD_TYPE:-RelWithDebInfo}"
cmake -S "$racine" -B "$dossier" -G Ninja -DCMAKE_BUILD_TYPE="$type" "$@" >/dev/null
cmake --build "$dossier" --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
