#!/usr/bin/env bash
# The sanitizer stage's verdict, checked on a checkout of one tiny test built with the stage's own
# flags and run through the project's scripts/sanitiseurs.sh: a report at any try of the test
# fails the stage and is printed once, wherever the sanitizer wrote it; a clean run passes.
#   tests/outils/verifier_sanitiseurs.sh [SOURCE_DIR]
set -euo pipefail
source_dir="$(cd "${1:-$(dirname "${BASH_SOURCE[0]}")/../..}" && pwd)"
essai="$(mktemp -d /tmp/vistrel-sanitiseurs-XXXXXX)"
trap 'rm -rf "$essai"' EXIT

mkdir -p "$essai/scripts" "$essai/tests/pairs/node_modules"
cp "$source_dir/scripts/sanitiseurs.sh" "$essai/scripts/"
# The stage installs the peers' npm clients when their lockfile is newer: none here.
: >"$essai/tests/pairs/node_modules/.package-lock.json"
cat >"$essai/CMakeLists.txt" <<'FIN'
cmake_minimum_required(VERSION 3.25)
project(essai CXX)
enable_testing()
add_executable(essai essai.cpp)
add_test(NAME essai COMMAND essai ${CMAKE_BINARY_DIR}/premier-essai-fait)
FIN
# Its fault (VISTREL_ESSAI_CAS) comes at its first try only, or in a child whose death it ignores,
# or in a child whose exit 1 it expects, its standard error shown only when the code differs (as
# the engine's tests keep a child engine's).
cat >"$essai/essai.cpp" <<'FIN'
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

static int deborder() {
    volatile int n = INT_MAX;
    return n + 1;
}

static int liberer_puis_lire() {
    int* volatile p = static_cast<int*>(std::malloc(sizeof(int)));
    std::free(p);
    return *p;
}

int main(int argc, char** argv) {
    const char* cas = std::getenv("VISTREL_ESSAI_CAS");
    const std::string c = cas ? cas : "";
    if (argc > 2) return deborder();
    if (c == "enfant") return std::system((std::string(argv[0]) + " x deborde").c_str()) == -1;
    if (argc < 2 || ::access(argv[1], F_OK) == 0) return 0;
    if (FILE* f = std::fopen(argv[1], "w")) std::fclose(f);
    if (c == "ubsan") return deborder();
    if (c == "asan") return liberer_puis_lire();
    if (c == "enfant_attendu") {
        const std::string erreurs = std::string(argv[1]) + ".erreurs";
        const int r = std::system((std::string(argv[0]) + " x deborde 2>" + erreurs).c_str());
        if (r != -1 && WIFEXITED(r) && WEXITSTATUS(r) == 1) return 0;
        std::fprintf(stderr, "l'enfant ne sort pas avec 1 ; son erreur standard :\n");
        if (FILE* f = std::fopen(erreurs.c_str(), "r")) {
            char tampon[4096];
            for (std::size_t n; (n = std::fread(tampon, 1, sizeof tampon, f)) > 0;) std::fwrite(tampon, 1, n, stderr);
            std::fclose(f);
        }
        return 1;
    }
    return 0;
}
FIN

# What the stage is run with, its sanitizers' options its own (not those of a stage running this
# check).
lancer() {
  rm -f "$essai/build-san/premier-essai-fait"
  env -u ASAN_OPTIONS -u UBSAN_OPTIONS -u LSAN_OPTIONS -u TSAN_OPTIONS -u CTEST_PARALLEL_LEVEL \
    VISTREL_SAN_DIR="$essai/build-san" VISTREL_SAN_JOBS=1 VISTREL_ESSAI_CAS="$1" \
    bash "$essai/scripts/sanitiseurs.sh" >"$essai/sortie.txt" 2>&1
}

# Case, exit status expected (0 or "echec"), report header expected once (none: no report).
cas=(
  "propre 0 -"
  "ubsan echec runtime error: signed integer overflow"
  "asan echec ERROR: AddressSanitizer: heap-use-after-free"
  "enfant echec runtime error: signed integer overflow"
  "enfant_attendu echec runtime error: signed integer overflow"
)
statut=0
for ligne in "${cas[@]}"; do
  read -r nom attendu entete <<<"$ligne"
  code=0
  lancer "$nom" || code=$?
  n=0
  [[ $entete != - ]] && n=$(grep -c -F -- "$entete" "$essai/sortie.txt" || true)
  faute=""
  if [[ $attendu == 0 ]]; then
    ((code == 0)) || faute="le lancement propre sort avec $code"
  else
    ((code != 0)) || faute="un rapport laisse la sortie à 0"
    ((n == 1)) || faute="${faute:+$faute ; }rapport montré $n fois (une attendue)"
  fi
  if [[ -n $faute ]]; then
    echo "$nom : $faute ; sortie du script :"
    # Indented: the stage that runs this check must not take these lines for reports of its own.
    sed 's/^/  | /' "$essai/sortie.txt"
    statut=1
  else
    echo "$nom : sortie $code, rapport montré $n fois"
  fi
done
exit $statut
