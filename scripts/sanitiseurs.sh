#!/usr/bin/env bash
# Builds the engine and its test programs with the sanitizers, each in a folder of its own
# (ccache when present), and runs the test programs there; any report, at any try of any test,
# fails the run and is printed once.
#   scripts/sanitiseurs.sh                       AddressSanitizer and UndefinedBehaviorSanitizer (with
#                                                float-cast-overflow) in build-san/ (VISTREL_SAN_DIR),
#                                                every gtest test
#   scripts/sanitiseurs.sh --construire          the same build, no test run
#   scripts/sanitiseurs.sh --tester              the tests of that build (built by --construire)
#   scripts/sanitiseurs.sh --tsan [PROGRAMME...] ThreadSanitizer in build-tsan/ (VISTREL_TSAN_DIR),
#                                                the given test programs (tests_studio by default),
#                                                each test in a process of its own; the summary
#                                                names each skipped test with its reason
# VISTREL_SAN_JOBS: the build's jobs (by default the processors, at most one per 2 GiB of available
# memory: a sanitized unit that includes LibTorch or Beast needs well over a gigabyte).
# CTEST_PARALLEL_LEVEL: the tests run at once (by default the processors, at most one per 1.25 GiB
# of available memory: the shadow memory of a test that loads a model is counted in gigabytes).
set -euo pipefail
racine="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
mode=asan
etapes=construire,tester
case "${1:-}" in
  --tsan) mode=tsan; shift ;;
  --construire) etapes=construire; shift ;;
  --tester) etapes=tester; shift ;;
esac
if [[ -z "${VISTREL_SAN_JOBS:-}" ]]; then
  memoire_kio=$(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo)
  VISTREL_SAN_JOBS=$(( memoire_kio / (2 * 1024 * 1024) ))
  (( VISTREL_SAN_JOBS > $(nproc) )) && VISTREL_SAN_JOBS=$(nproc)
  (( VISTREL_SAN_JOBS < 1 )) && VISTREL_SAN_JOBS=1
fi
if [[ -z "${CTEST_PARALLEL_LEVEL:-}" ]]; then
  memoire_kio=$(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo)
  CTEST_PARALLEL_LEVEL=$(( memoire_kio * 4 / (5 * 1024 * 1024) ))
  (( CTEST_PARALLEL_LEVEL > $(nproc) )) && CTEST_PARALLEL_LEVEL=$(nproc)
  (( CTEST_PARALLEL_LEVEL < 1 )) && CTEST_PARALLEL_LEVEL=1
fi
export CCACHE_BASEDIR="$racine"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
export CCACHE_NOHASHDIR=1
# Line tables are enough for the reports' stacks and keep the objects and the links small.
optim="-Og -g1 -DNDEBUG"
if [[ $mode == asan ]]; then
  dossier="${VISTREL_SAN_DIR:-$racine/build-san}"
  # GCC's undefined leaves out float-cast-overflow: a double out of the range of the integer it
  # is cast to (1e20, NaN) would give INT_MIN with no report.
  drapeaux="-fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=undefined,float-cast-overflow"
  drapeaux+=" -fno-omit-frame-pointer"
else
  dossier="${VISTREL_TSAN_DIR:-$racine/build-tsan}"
  drapeaux="-fsanitize=thread -fno-omit-frame-pointer"
fi
cmake -S "$racine" -B "$dossier" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS="$drapeaux" -DCMAKE_CXX_FLAGS="$drapeaux" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="$optim" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$optim" >/dev/null

# AddressSanitizer's reports go to files of rapports/. GCC 12's UndefinedBehaviorSanitizer beside
# it writes its own to standard error whatever its log_path says: the reports' headers are looked
# for in the tests' output too. Leaks are looked for only where a test asks (the engine's stop):
# the analysis libraries keep allocations for the process's life.
rapports="$dossier/rapports"
mkdir -p "$rapports"
if [[ $mode == asan ]]; then
  rm -f "$rapports"/*
fi
# A sanitizer's death exits with a code of its own: the sanitizers' default, 1, is also the
# engine's exit for a failed run, which several tests expect from a child engine.
code_rapport=86
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0:check_initialization_order=1:exitcode=$code_rapport:log_path=$rapports/asan}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1:exitcode=$code_rapport:log_path=$rapports/ubsan}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-second_deadlock_stack=1:suppressions=$racine/tests/tsan.supp}"

if [[ $mode == asan ]]; then
  if [[ $etapes == *construire* ]]; then
    cmake --build "$dossier" --parallel "$VISTREL_SAN_JOBS"
  fi
  [[ $etapes == *tester* ]] || exit 0
  pairs="$racine/tests/pairs"
  if [ ! -f "$pairs/node_modules/.package-lock.json" ] || [ "$pairs/package-lock.json" -nt "$pairs/node_modules/.package-lock.json" ]; then
    npm ci --prefix "$pairs" --no-audit --no-fund --loglevel=error
  fi
  # The C++ test programs only (gtest tests and the fuzz corpora); the page's browser tests
  # drive the same engine through its page and add nothing a sanitizer would see here. A test
  # that fails is tried once more (a failure of pace), and a report at any try fails the run:
  # ctest's log keeps the output of every failed try (ctest prints it), its JUnit file the
  # output of each test's last try, a passing one's included (a child's report).
  journal="$dossier/ctest.log"
  junit="$dossier/ctest.xml"
  rm -f "$journal" "$junit"
  statut=0
  ctest --test-dir "$dossier" --output-on-failure --parallel "$CTEST_PARALLEL_LEVEL" --timeout 600 \
    --label-exclude page --repeat until-pass:2 --output-log "$journal" --output-junit "$junit" \
    --test-output-size-passed 1048576 --test-output-size-failed 1048576 --test-output-truncation middle ||
    statut=$?
  # A report's first line: AddressSanitizer's and LeakSanitizer's error, UBSan's runtime error.
  entete='^==[0-9]+==ERROR: [A-Za-z]+Sanitizer|^[^ ]+: runtime error: '
  n=0
  # The files: nothing printed them yet.
  for f in "$rapports"/*; do
    [[ -e $f ]] || continue
    echo "==== $f"
    cat "$f"
    n=$((n + 1))
  done
  # A failed try's reports: already printed above by ctest, named here.
  if [[ -f $journal ]]; then
    vus=$(awk -v entete="$entete" '
      / Test +#[0-9]+: / { test = $0; sub(/^.* Test +#[0-9]+: /, "", test); sub(/ .*/, "", test); next }
      $0 ~ entete { print "==== rapport dans la sortie d'\''un essai échoué de " test " (ci-dessus)" }' "$journal")
    if [[ -n $vus ]]; then
      echo "$vus"
      n=$((n + $(wc -l <<<"$vus")))
    fi
  fi
  # A passing test's reports (its children's): printed here, from the first one to the output's end.
  if [[ -f $junit ]]; then
    vus=$(awk -v entete="$entete" '
      function texte(l) {
        gsub(/&lt;/, "<", l); gsub(/&gt;/, ">", l); gsub(/&quot;/, "\"", l); gsub(/&apos;/, "'\''", l)
        gsub(/&amp;/, "\\&", l)
        return l
      }
      /^[ \t]*<testcase / {
        test = $0; sub(/.*<testcase name="/, "", test); sub(/".*/, "", test)
        reussi = $0 ~ / status="run"/; dedans = 0; montre = 0; next
      }
      /<system-out>/ { dedans = 1; sub(/.*<system-out>/, "") }
      dedans {
        fin = sub(/<\/system-out>.*/, "")
        l = texte($0)
        if (reussi && l ~ entete) {
          if (!montre) print "==== sortie de " test " (réussi à son dernier essai)"
          montre = 1
          print "@rapport@"
        }
        if (montre) print l
        if (fin) dedans = 0
      }' "$junit")
    if [[ -n $vus ]]; then
      grep -v '^@rapport@$' <<<"$vus"
      n=$((n + $(grep -c '^@rapport@$' <<<"$vus")))
    fi
  fi
  if ((n > 0)); then
    echo "Rapports des sanitizers : $n" >&2
    exit 1
  fi
  exit $statut
else
  programmes=("$@")
  [[ ${#programmes[@]} -eq 0 ]] && programmes=(tests_studio)
  cmake --build "$dossier" --parallel "$VISTREL_SAN_JOBS" --target "${programmes[@]}" \
    moteur_essai moteur_factice transaction_enfant projet_enfant pouls_enfant verrou_enfant \
    TessarineEngine vistrel_main vistrel_layout_programme
  statut=0
  for p in "${programmes[@]}"; do
    # One process per test, as ctest runs them: what a library sets up once per process (the
    # sound library lists its devices at its start) is then the test's own. One file of reports
    # per process, the children the tests start included; a program's earlier reports go, those
    # of the others stay.
    rm -f "$rapports/$p".* "$dossier/$p".txt
    mkdir -p "$dossier/$p.journaux"
    rm -f "$dossier/$p.journaux"/*
    "$dossier/tests/$p" --gtest_list_tests | awk '
      /^[^ ]/ { suite = $1; next }
      /^ /    { print suite $1 }' >"$dossier/$p.liste"
    export TSAN_OPTIONS_PROGRAMME="$TSAN_OPTIONS:log_path=$rapports/$p" DOSSIER="$dossier" PROGRAMME="$p"
    # shellcheck disable=SC2016
    xargs -P "$CTEST_PARALLEL_LEVEL" -I{} bash -c '
      cd "$DOSSIER/tests"
      if TSAN_OPTIONS="$TSAN_OPTIONS_PROGRAMME" timeout 900 "./$PROGRAMME" --gtest_filter="$1" \
           >"$DOSSIER/$PROGRAMME.journaux/${1//\//_}.txt" 2>&1 &&
         grep -q "^\[==========\] 1 test from 1 test suite ran" "$DOSSIER/$PROGRAMME.journaux/${1//\//_}.txt"; then
        echo "[       OK ] $1"
      else
        echo "[  FAILED  ] $1"
      fi' _ {} <"$dossier/$p.liste" >"$dossier/$p.txt"
    n=$(cat "$rapports/$p".* 2>/dev/null | grep -c '^WARNING: ThreadSanitizer' || true)
    reussis=$(grep -c '^\[       OK \]' "$dossier/$p.txt" || true)
    echoues=$(grep '^\[  FAILED  \]' "$dossier/$p.txt" | sort || true)
    sautes=$( (grep -l '^\[  SKIPPED \]' "$dossier/$p.journaux"/* 2>/dev/null || true) | wc -l)
    (( n > 0 )) && statut=1
    [[ -n $echoues ]] && statut=1
    echo "$p : $n rapports ; $reussis tests réussis (dont $sautes sautés) sur $(wc -l <"$dossier/$p.liste")${echoues:+ ; }$(tr '\n' ' ' <<<"$echoues")"
    # Each skipped test with gtest's reason (the line after its "Skipped"): a test this sanitizer
    # keeps from running (a network namespace refused to a process that already has the
    # sanitizer's threads) is said, not counted as run.
    for f in $(grep -l '^\[  SKIPPED \]' "$dossier/$p.journaux"/* 2>/dev/null | sort || true); do
      awk -v p="$p" '
        /: Skipped$/ { getline; raison = $0 }
        /^\[  SKIPPED \] / { print p " : sauté " $4 (raison != "" ? " (" raison ")" : ""); exit }' "$f"
    done
  done
  exit $statut
fi
