#!/usr/bin/env bash
# Runs every C++ test up to three times (until one fails), without a retry, while a second copy
# of the same run loads the machine: a test that passes only on a quiet machine fails here rather
# than now and then for a user. Both copies must pass; the second's output is shown after the
# first's. The page's browser tests stay out (label page): each file has an engine and a browser
# of its own, and two copies of them at one per processor would measure the machine's memory,
# not the tests. Uses the build of scripts/construire.sh.
set -euo pipefail
racine="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dossier="${VISTREL_BUILD_DIR:-$racine/build}"
tours="${VISTREL_TOURS_CHARGE:-3}"
journal="$(mktemp /tmp/vistrel-charge-XXXXXX.log)"
trap 'rm -f "$journal"' EXIT
passe() {
  ctest --test-dir "$dossier" --output-on-failure --parallel "$(nproc)" --timeout 300 --repeat until-fail:"$tours" \
    --label-exclude page
}
passe >"$journal" 2>&1 &
seconde=$!
statut=0
passe || statut=$?
statut_seconde=0
wait "$seconde" || statut_seconde=$?
echo "---- seconde copie (code $statut_seconde) ----"
cat "$journal"
((statut == 0 && statut_seconde == 0))
