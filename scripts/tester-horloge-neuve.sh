#!/usr/bin/env bash
# Runs every test on the clocks of a machine booted a minute ago
# (VISTREL_UPTIME_S, 60 s), in a time namespace of its own: a test that reads the system's
# monotonic clock where it moved its own test clock (which starts at 1000 s) fails here rather
# than on a user's freshly booted machine. Such a test fails on every run, so the one retry kept
# for the machine's pace hides nothing here. The C++ tests run first, then the page's browser tests
# (label page, VISTREL_PAGE_PARALLELE files at once, 4 by default: each file has its engine and
# its browser). Uses the build of scripts/construire.sh; outside root the namespace comes with a
# user namespace of its own.
set -euo pipefail
racine="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dossier="${VISTREL_BUILD_DIR:-$racine/build}"
demarrage_s="${VISTREL_UPTIME_S:-60}"
echo "Essais sur une horloge de machine démarrée depuis ${demarrage_s} s"
# One namespace per stage, its clocks set when it starts, so that the page tests too begin 60 s
# after the boot they see. /proc/uptime is the boot-time clock; on a machine that never slept the
# monotonic one is the same.
sur_horloge_neuve() {
  local ecart_s=$((demarrage_s - $(cut -d. -f1 /proc/uptime)))
  local options=(--time --fork --monotonic="$ecart_s" --boottime="$ecart_s")
  [[ "$(id -u)" -eq 0 ]] || options+=(--user --map-root-user)
  unshare "${options[@]}" -- bash -c 'echo "uptime vu par les essais : $(cut -d" " -f1 /proc/uptime) s" && exec "$@"' _ "$@"
}
sur_horloge_neuve ctest --test-dir "$dossier" --output-on-failure --parallel "$(nproc)" --timeout 300 \
  --repeat until-pass:2 --label-exclude page
# A page file counts two processors (tests/CMakeLists.txt).
sur_horloge_neuve ctest --test-dir "$dossier" --output-on-failure --parallel "$((2 * ${VISTREL_PAGE_PARALLELE:-4}))" \
  --timeout 900 --repeat until-pass:2 --label-regex page
