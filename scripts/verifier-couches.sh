#!/usr/bin/env bash
# Includes point down. A unit is a folder of vistrel/ or a module at its root (vistrel/x.hpp
# with its x.cpp), or vistrel_layout/, vistrel_main/. Each unit may include itself and the
# units listed before it, never one listed after; the list is the layer order of ARCHITECTURE.md.
# Prints each include that climbs and exits 1 if there is one.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

couches=(
  commun
  macos validation charge vistrel_layout store
  reseau hub transactions
  ptz video acceleration acceleration_opencv
  version_paquet paquet revision journal dossiers config performance pouls
  vision audio regularite output
  control overlay groupes simulation_groupes
  programme projet
  studio autopilot videos server app
  vistrel_main
)
git grep -n -E '^[[:space:]]*#[[:space:]]*include[[:space:]]+"(vistrel|vistrel_layout|vistrel_main)/' -- \
  'vistrel/*.hpp' 'vistrel/*.cpp' 'vistrel/*.h' 'vistrel_layout/*.hpp' 'vistrel_layout/*.cpp' \
  'vistrel_main/*.hpp' 'vistrel_main/*.cpp' |
awk -v liste="${couches[*]}" '
  function unite(p,   parties, n) {
    n = split(p, parties, "/")
    if (parties[1] != "vistrel") return parties[1]
    if (n > 2) return parties[2]
    sub(/\.[^.]*$/, "", parties[2])
    return parties[2]
  }
  BEGIN { n = split(liste, noms, " "); for (i = 1; i <= n; i++) rang[noms[i]] = i; fautes = 0 }
  {
    fichier = $0; sub(/:.*/, "", fichier)
    cible = $0; sub(/^[^"]*"/, "", cible); sub(/".*/, "", cible)
    de = unite(fichier); vers = unite(cible)
    if (!(de in rang)) {
      if (!(de in signale)) print fichier " : l'\''unité « " de " » n'\''a pas de place dans la liste des couches"
      signale[de] = 1; fautes = 1
    } else if (!(vers in rang)) {
      print fichier " : inclut " cible ", d'\''une unité « " vers " » hors de la liste des couches"; fautes = 1
    } else if (rang[vers] > rang[de]) {
      print fichier " : inclut " cible " (" vers " est au-dessus de " de ")"; fautes = 1
    }
  }
  END { exit fautes }'
