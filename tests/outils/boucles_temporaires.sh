#!/usr/bin/env bash
# The check of range-fors reached through a call's result: each line of the table is a loop and
# whether the check must name it.
set -euo pipefail
script="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/scripts/boucles-temporaires.pl"
dossier="$(mktemp -d)"
trap 'rm -rf "$dossier"' EXIT
statut=0
while IFS='|' read -r attendu boucle; do
  [[ -z "$attendu" ]] && continue
  printf '%s\n' "void f() {" "    $boucle" "}" >"$dossier/essai.cpp"
  if perl "$script" "$dossier/essai.cpp" >"$dossier/sortie" 2>&1; then nomme=non; else nomme=oui; fi
  if [[ "$nomme" != "$attendu" ]]; then
    echo "attendu $attendu, obtenu $nomme : $boucle"
    cat "$dossier/sortie"
    statut=1
  elif [[ "$nomme" == oui ]] && ! grep -q "essai.cpp:2 : " "$dossier/sortie"; then
    echo "ligne mal nommée : $(cat "$dossier/sortie")"
    statut=1
  fi
done <<'TABLE'
oui|for (const auto& [id, rt] : *s->runtimes()) r.emplace_back(id, rt);
oui|for (const auto& [id, rt] : *runtimes()) {}
oui|for (const auto& x : * studio_ -> runtimes ( )) {}
oui|for (const auto& e : b->encodeurs().tous()) {}
oui|for (const auto& l : journal::FIL()->depuis(3).lignes) {}
oui|for (auto& x : f(a, g(b)).items()) {}
oui|for (auto& x : f().template liste<int>()) {}
non|for (const auto& [id, rt] : *runtimes) {}
non|for (const auto& x : liste) {}
non|for (const auto& x : obj.valeurs()) {}
non|for (const auto& x : p->valeurs()) {}
non|for (const auto& x : f()) {}
non|for (const auto& x : f().membre) {}
non|for (int i = a ? b : c(); i < n(); ++i) {}
non|for (const auto& x : std::vector<int>{a.b(), c().d()}) {}
non|for (const auto& x : fs::directory_iterator(p.parent_path())) {}
non|for (const auto& x : v) s = "for (x : *f())"; // for (x : *g())
non|for (const auto& x : v) s = R"(for (y : *f()))";
TABLE
exit "$statut"
