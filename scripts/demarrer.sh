#!/usr/bin/env bash
# Sets up, builds and starts the engine on the bundled config.yaml (127.0.0.1:8137).
set -euo pipefail
racine="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$racine/scripts/installer.sh"
"$racine/scripts/construire.sh"
cd "$racine"
# The simulated camera of config.yaml: a test pattern clip made once with FFmpeg, never committed.
mire="$racine/assets/demo.mp4"
if [ ! -s "$mire" ]; then
  mkdir -p "$racine/assets"
  ffmpeg -hide_banner -loglevel error -y -f lavfi -i "testsrc2=size=1280x720:rate=30" -t 10 \
    -c:v libx264 -preset veryfast -crf 30 -pix_fmt yuv420p -g 30 -f mp4 "$mire.tmp"
  mv "$mire.tmp" "$mire"
fi
export VISTREL_DATA_DIR="${VISTREL_DATA_DIR:-$racine/donnees}"
exec "${VISTREL_BUILD_DIR:-$racine/build}/TessarineEngine" --config "$racine/config.yaml" "$@"
