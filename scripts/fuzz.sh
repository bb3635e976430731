#!/usr/bin/env bash
# Fuzzes the parsers with libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer.
#   scripts/fuzz.sh TARGET [seconds]     TARGET: a file name of tests/fuzz/ without ".cpp" (60 s)
#   scripts/fuzz.sh --toutes [seconds]   every target: its seeds replayed once, then fuzzed (5 s each)
#   scripts/fuzz.sh --construire         every target built, none run
# Builds with Debian's clang 14 (installed when missing) in build-fuzz/ (VISTREL_FUZZ_DIR), with
# ccache when present, starts from the seed corpus of tests/fuzz/corpus/TARGET/ and keeps what
# it finds in build-fuzz/corpus/TARGET/ (inputs) and build-fuzz/trouvailles/TARGET/ (crashes).
# VISTREL_FUZZ_JOBS: build jobs (4). Fails as soon as a target fails.
set -euo pipefail
racine="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# Targets over the web frame, whose coroutines clang does not build here, are replayed by the
# g++ build's ctest only (VISTREL_FUZZ_REJEU_SEUL of CMakeLists.txt).
rejeu_seul='^(rejouer|http)$'
liste_cibles() { (cd "$racine/tests/fuzz" && ls ./*.cpp | sed 's|^\./||; s/\.cpp$//' | grep -Ev "$rejeu_seul"); }
cible="${1:?usage: scripts/fuzz.sh CIBLE|--toutes [secondes]|--construire}"
if [[ "$cible" == --toutes || "$cible" == --construire ]]; then
  duree="${2:-5}"
  mapfile -t cibles < <(liste_cibles)
  cible_cmake=fuzz_toutes
else
  duree="${2:-60}"
  if [[ ! -f "$racine/tests/fuzz/$cible.cpp" || "$cible" =~ $rejeu_seul ]]; then
    echo "cible inconnue : $cible (cibles : $(liste_cibles | tr '\n' ' '))" >&2
    exit 2
  fi
  cibles=("$cible")
  cible_cmake="fuzz_$cible"
fi

if ! command -v clang++-14 >/dev/null || ! dpkg -s libclang-rt-14-dev >/dev/null 2>&1; then
  sudo=""
  [[ "$(id -u)" -ne 0 ]] && sudo="sudo"
  $sudo apt-get install -y --no-install-recommends clang-14 libclang-rt-14-dev llvm-14
fi

construction="${VISTREL_FUZZ_DIR:-$racine/build-fuzz}"
drapeaux="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
export CCACHE_BASEDIR="$racine"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
export CCACHE_NOHASHDIR=1
mkdir -p "$construction"
# Several fuzzers may share the folder: one build at a time.
flock "$construction/.construction.lock" bash -c '
  cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
    -DVISTREL_FUZZ=ON -DVISTREL_TESTS=OFF \
    -DCMAKE_C_FLAGS="$3" -DCMAKE_CXX_FLAGS="$3" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
    -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
  cmake --build "$2" -j"$4" --target "$5"' _ "$racine" "$construction" "$drapeaux" "${VISTREL_FUZZ_JOBS:-4}" "$cible_cmake"
[[ "$cible" == --construire ]] && exit 0

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
lancer() {  # TARGET FUZZING_SECONDS [extra libFuzzer options...]
  local c="$1" secondes="$2"
  shift 2
  mkdir -p "$construction/corpus/$c" "$construction/trouvailles/$c"
  "$construction/tests/fuzz/fuzz_$c" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$construction/trouvailles/$c/" "$@" -max_total_time="$secondes" \
    "$construction/corpus/$c" "$racine/tests/fuzz/corpus/$c"
}
if [[ "$cible" != --toutes ]]; then
  lancer "$cible" "$duree"
  exit
fi

# Every target: each seed once (the corpus alone, no mutation), then a short fuzzing run;
# a few targets at a time, each one's output in build-fuzz/journaux/. The first failure stops
# the run with its output.
journaux="$construction/journaux"
mkdir -p "$journaux"
une_cible() {
  local c="$1"
  lancer "$c" 0 -runs=0 >"$journaux/$c.graines.txt" 2>&1 || { echo "ÉCHEC $c (graines)"; cat "$journaux/$c.graines.txt"; return 255; }
  lancer "$c" "$duree" >"$journaux/$c.txt" 2>&1 || { echo "ÉCHEC $c"; cat "$journaux/$c.txt"; return 255; }
  echo "$c : $(grep -m1 -E '^stat::number_of_executed_units' "$journaux/$c.txt" | sed 's/.*: //') exécutions en $duree s"
}
export -f lancer une_cible
export construction racine duree journaux
printf '%s\n' "${cibles[@]}" | xargs -P "${VISTREL_FUZZ_JOBS:-4}" -I{} bash -c 'une_cible "$@"' _ {}
