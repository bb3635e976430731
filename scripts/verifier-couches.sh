#!/usr/bin/env bash
# Includes point down. A unit is a folder of vistrel/ or a module at its root (vistrel/x.hpp
# with its x.cpp), or vistrel_layout/, vistrel_main/. Each unit may include itself and the
# units listed before it, never one listed after; the list is the layer order of ARCHITECTURE.md.
# Prints each include that climbs and exits 1 if there is one; so too for an atomic shared
# pointer (below).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
statut=0
liste=$(mktemp)
trap 'rm -f "$liste"' EXIT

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
  END { exit fautes }' || statut=1

# No value is a std::atomic of a shared (or weak) pointer, alias or not: ThreadSanitizer cannot
# follow this libstdc++'s (vistrel/commun/partage.hpp), so PointeurPartage<T> stands for it. The
# names that alias a shared pointer anywhere (aliases of aliases too) are gathered first, then
# every atomic's argument is looked at, comments left out and lines joined. The one exception
# shows ThreadSanitizer's blindness on purpose.
exception=tests/outils/pointeur_partage.cpp
git ls-files -z -- '*.hpp' '*.cpp' '*.h' '*.cc' '*.ipp' '*.mm' | tr '\0' '\n' |
  grep -v -x -F "$exception" >"$liste"
# shellcheck disable=SC2016
tr '\n' '\0' <"$liste" | xargs -0 awk '
  FNR == 1 {
    if (NR > 1) fin_fichier()
    texte = ""; bloc = 0
  }
  {
    l = $0
    # Comments out: a block comment across lines, then a line comment.
    while (1) {
      if (bloc) {
        i = index(l, "*/"); if (!i) { l = ""; break }
        l = substr(l, i + 2); bloc = 0
      }
      i = index(l, "/*"); j = index(l, "//")
      if (j && (!i || j < i)) { l = substr(l, 1, j - 1); break }
      if (!i) break
      texte = texte " " substr(l, 1, i - 1); l = substr(l, i + 2); bloc = 1
    }
    texte = texte " " l
    # Where each line starts in the joined text, to name it in a fault.
    debut[FILENAME, FNR] = length(texte) - length(l)
    lignes[FILENAME] = FNR
  }
  function fin_fichier() { textes[FILENAME_PRECEDENT] = texte; ordre[++n] = FILENAME_PRECEDENT }
  { FILENAME_PRECEDENT = FILENAME }
  function ligne_de(f, pos,   k) {
    for (k = lignes[f]; k > 1 && debut[f, k] >= pos; k--) ;
    return k
  }
  END {
    if (NR > 0) fin_fichier()
    id = "[A-Za-z_][A-Za-z_0-9]*"; b = "[ \t]*"; qual = "(::" b ")?(" id b "::" b ")*"
    alias["shared_ptr"] = 1; alias["weak_ptr"] = 1
    # Until no new name: `using N = [const] [quals::]A<` or `using N = [quals::]A;`, with A a
    # shared_ptr, weak_ptr or a name already gathered.
    do {
      nouveau = 0
      for (k = 1; k <= n; k++) {
        t = textes[ordre[k]]
        while (match(t, "using" b id b "=" b "(typename" b ")?(const" b ")?" qual id b "[<;]")) {
          m = substr(t, RSTART, RLENGTH); t = substr(t, RSTART + RLENGTH)
          sub("^using" b, "", m); nom = m; sub("[^A-Za-z_0-9].*$", "", nom)
          sub("^" id b "=" b "(typename" b ")?(const" b ")?", "", m); sub(b "[<;]$", "", m)
          sub("^.*::" b, "", m)
          if ((m in alias) && !(nom in alias)) { alias[nom] = 1; nouveau = 1 }
        }
        t = textes[ordre[k]]
        while (match(t, "typedef" b "(const" b ")?" qual id b "(<[^;]*>)?" b id b ";")) {
          m = substr(t, RSTART, RLENGTH); t = substr(t, RSTART + RLENGTH)
          sub("^typedef" b "(const" b ")?", "", m); cible = m; sub("^" qual, "", cible)
          sub("[^A-Za-z_0-9].*$", "", cible)
          nom = m; sub(b ";$", "", nom); sub("^.*[^A-Za-z_0-9]", "", nom)
          if ((cible in alias) && !(nom in alias)) { alias[nom] = 1; nouveau = 1 }
        }
      }
    } while (nouveau)
    fautes = 0
    for (k = 1; k <= n; k++) {
      f = ordre[k]; t = textes[f]; decale = 0
      while (match(t, "atomic" b "<" b "(typename" b "|const" b "|volatile" b ")*" qual id b "[<>,]")) {
        m = substr(t, RSTART, RLENGTH); pos = decale + RSTART
        decale += RSTART + RLENGTH - 1; t = substr(t, RSTART + RLENGTH)
        nom = m; sub(b "[<>,]$", "", nom); sub("^.*[^A-Za-z_0-9]", "", nom)
        if (nom in alias) {
          print f ":" ligne_de(f, pos) " : std::atomic d'\''un pointeur partagé (" nom "), que ThreadSanitizer ne suit pas : PointeurPartage<T> (vistrel/commun/partage.hpp)"
          fautes = 1
        }
      }
    }
    exit fautes
  }' || statut=1

# No range-for walks what a call's result holds (scripts/boucles-temporaires.pl).
tr '\n' '\0' <"$liste" | xargs -0 perl scripts/boucles-temporaires.pl || statut=1
exit "$statut"
