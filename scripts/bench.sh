#!/usr/bin/env bash
# Builds the benchmarks in a release build and runs one of them, or all:
#   scripts/bench.sh trace|pool|sort|registration|named_memory|all [arguments...]
# Each prints its own numbers and the ratios against its peers.
set -euo pipefail
cd "$(dirname "$0")/.."
which=${1:-all}
shift || true
build=${KORVANE_BENCH_BUILD:-build-bench}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKORVANE_TESTS=OFF -DKORVANE_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
run() {
    echo "== $1"
    "$build/bench/bench_$1" "${@:2}"
    echo
}
case "$which" in
all) for b in trace pool sort registration named_memory; do run "$b"; done ;;
trace|pool|sort|registration|named_memory) run "$which" "$@" ;;
*) echo "bench.sh: no benchmark '$which' (trace, pool, sort, registration, named_memory, all)" >&2; exit 2 ;;
esac
