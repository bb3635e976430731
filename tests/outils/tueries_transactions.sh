#!/bin/sh
# A long series of random kills of grouped writes (the suite runs a short one).
#   tests/outils/tueries_transactions.sh [KILLS] [BUILD_DIR]     defaults: 3000, build
set -eu
tueries=${1:-3000}
build=${2:-build}
exec env VISTREL_TUERIES="$tueries" "$build/tests/tests_vistrel" \
    --gtest_filter='TransactionsProcessus.TueriesAuHasardJamaisDeGroupeMelangeNiPerdu'
