#!/usr/bin/env bash
# Builds the benchmarks in a release build and runs one of them, or all:
#   scripts/bench.sh NAME|all [arguments...]     (NAME: any bench/NAME.cpp)
# NAME also runs its companions, bench/NAME_*.cpp (`pool` runs pool_redis and
# pool_tool too; pool_redis starts a redis-server of its own and shows each
# kind of call's round trips through a proxy that delays 1 ms each way).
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
names=$(cd bench && ls *.cpp | sed 's/\.cpp$//' | tr '\n' ' ')
if [ "$which" = all ]; then
    for b in $names; do run "$b"; done
elif [ -x "$build/bench/bench_$which" ]; then
    run "$which" "$@"
    for companion in $names; do
        case $companion in "${which}"_*) run "$companion" ;; esac
    done
else
    echo "bench.sh: no benchmark '$which' (one of: $names all)" >&2; exit 2
fi
