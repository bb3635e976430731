#!/usr/bin/env bash
# Installs the Debian packages of scripts/paquets-debian.txt that are missing, one installation
# of the checkout at a time, apt's output kept in logs/installation.log.
#   scripts/installer.sh           install what is missing (nothing runs when nothing is)
#   scripts/installer.sh --check   print {"missing", "constraints", "repair"} and change nothing
# Exit status 2 on a refusal, with its sentence. VISTREL_SETUP_ATTENTE_S and VISTREL_SETUP_DELAI_S
# shorten the wait for another installation and the limit of one (600 s each).
set -euo pipefail
ici="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
racine="$(dirname "$ici")"
manifeste="$ici/paquets-debian.txt"
attente_s="${VISTREL_SETUP_ATTENTE_S:-600}"
delai_s="${VISTREL_SETUP_DELAI_S:-600}"

statut() { printf '[VISTREL_SETUP] %s\n' "$1"; }
refus() {
  statut "ERROR : $1"
  exit 2
}

# The manifest: one Debian package name a line; "#" starts a comment. A version, a blank inside
# a name or any other character is refused rather than passed to apt.
paquets=()
while IFS= read -r ligne || [[ -n "$ligne" ]]; do
  nom="${ligne%%#*}"
  nom="${nom#"${nom%%[![:space:]]*}"}"
  nom="${nom%"${nom##*[![:space:]]}"}"
  [[ -z "$nom" ]] && continue
  [[ "$nom" =~ ^[a-z0-9][a-z0-9+.-]+$ ]] || refus "Manifeste des dépendances invalide : $ligne"
  paquets+=("$nom")
done <"$manifeste"

# Sets `manquants` (not installed, or to be reinstalled) and `reparer` (dpkg asks a reinstall).
inspecter() {
  manquants=()
  reparer=false
  local -A etat=()
  local nom reste
  while read -r nom reste; do
    nom="${nom%%:*}"
    if [[ "$reste" == *reinstreq* ]]; then
      reparer=true
      etat[$nom]=reparer
    elif [[ "$reste" == "install ok installed" && "${etat[$nom]:-}" != reparer ]]; then
      etat[$nom]=ok
    fi
  done < <(dpkg-query -W -f='${Package} ${Status}\n' "${paquets[@]}" 2>/dev/null || true)
  local p
  for p in "${paquets[@]}"; do
    [[ "${etat[$p]:-}" == ok ]] || manquants+=("$p")
  done
  # npm comes with some builds of nodejs, and as its own Debian package with Debian's.
  if ! command -v npm >/dev/null && [[ " ${manquants[*]} " != *" npm "* ]]; then manquants+=(npm); fi
}

if [[ "$#" -eq 1 && "$1" == --check ]]; then
  inspecter
  liste=""
  for p in "${manquants[@]}"; do liste+="${liste:+, }\"$p\""; done
  printf '{"missing": [%s], "constraints": [], "repair": %s}\n' "$liste" "$reparer"
  exit 0
fi

statut "Vérification des composants…"
inspecter
((${#manquants[@]})) || exit 0

# One installation of the checkout at a time; the system drops the lock with its holder.
verrou="$racine/.vistrel-setup.lock"
exec 9>>"$verrou"
[[ -s "$verrou" ]] || printf 0 >&9
fin=$(($(date +%s%N) + attente_s * 1000000000))
annonce=false
until flock -n 9; do
  (($(date +%s%N) >= fin)) && refus "Une autre préparation est encore en cours. Réessayez après sa fermeture."
  if ! $annonce; then
    statut "Une autre installation est en cours…"
    annonce=true
  fi
  sleep 0.1
done

# Another installation may have done it while this one waited.
inspecter
((${#manquants[@]})) || exit 0
noms="${manquants[*]}"
statut "Installation automatique : ${noms// /, }…"

journaux="${VISTREL_DATA_DIR:-$racine}/logs"
mkdir -p "$journaux"
journal="$journaux/installation.log"
sudo_cmd=()
[[ "$(id -u)" -ne 0 ]] && sudo_cmd=(sudo)
reinstaller=()
$reparer && reinstaller=(--reinstall)
# One child under the limit, its output after a header in the log, rotated above 2,000,000 bytes.
executer() {
  if [[ -f "$journal" ]] && (($(stat -c %s "$journal") > 2000000)); then
    mv -f "$journal" "$journaux/installation.previous.log"
  fi
  printf '\n--- Preparation du moteur ---\n' >>"$journal"
  local code=0
  timeout --kill-after=5 "$delai_s" "$@" >>"$journal" 2>&1 </dev/null || code=$?
  if ((code == 124 || code == 137)); then
    refus "Installation trop longue. Vérifiez Internet et relancez. Détails : $journal"
  elif ((code != 0)); then
    refus "Installation automatique impossible. Vérifiez Internet et l'accès au dossier, puis relancez le logiciel. Détails : $journal"
  fi
}
executer "${sudo_cmd[@]}" apt-get update -qq
executer "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
  "${reinstaller[@]}" "${manquants[@]}"

inspecter
((${#manquants[@]})) && refus "Installation incomplète. Consultez logs/installation.log puis relancez."
statut "Composants prêts. Démarrage du logiciel…"
