#!/usr/bin/env bash
# Fuzzes one parser with libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer.
#   scripts/fuzz.sh TARGET [seconds]     TARGET: a file name of tests/fuzz/ without ".cpp"
# Builds with Debian's clang 14 (installed when missing) in build-fuzz/, starts from the seed
# corpus of tests/fuzz/corpus/TARGET/ and keeps what it finds in build-fuzz/corpus/TARGET/
# (inputs) and build-fuzz/trouvailles/TARGET/ (crashes). VISTREL_FUZZ_JOBS: build jobs (4).
set -euo pipefail
racine="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cible="${1:?usage: scripts/fuzz.sh CIBLE [secondes]}"
duree="${2:-60}"
if [[ ! -f "$racine/tests/fuzz/$cible.cpp" || "$cible" == rejouer ]]; then
  echo "cible inconnue : $cible (cibles : $(cd "$racine/tests/fuzz" && ls *.cpp | grep -v '^rejouer' | sed 's/\.cpp$//' | tr '\n' ' '))" >&2
  exit 2
fi

if ! command -v clang++-14 >/dev/null || ! dpkg -s libclang-rt-14-dev >/dev/null 2>&1; then
  sudo=""
  [[ "$(id -u)" -ne 0 ]] && sudo="sudo"
  $sudo apt-get install -y --no-install-recommends clang-14 libclang-rt-14-dev llvm-14
fi

construction="$racine/build-fuzz"
drapeaux="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
mkdir -p "$construction"
# Several fuzzers may share the folder: one build at a time. Configured each time, since the
# sources that include LibTorch are found by their content.
flock "$construction/.construction.lock" bash -c '
  cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
    -DVISTREL_FUZZ=ON -DVISTREL_TESTS=OFF \
    -DCMAKE_C_FLAGS="$3" -DCMAKE_CXX_FLAGS="$3" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
    -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
  cmake --build "$2" -j"$4" --target "fuzz_$5"' _ "$racine" "$construction" "$drapeaux" "${VISTREL_FUZZ_JOBS:-4}" "$cible"

corpus="$construction/corpus/$cible"
trouvailles="$construction/trouvailles/$cible"
mkdir -p "$corpus" "$trouvailles"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
exec "$construction/tests/fuzz/fuzz_$cible" -max_total_time="$duree" -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$trouvailles/" "$corpus" "$racine/tests/fuzz/corpus/$cible"
