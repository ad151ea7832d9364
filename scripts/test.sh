#!/usr/bin/env bash
# Builds the library and runs every test: once in a plain build and once
# with AddressSanitizer and UndefinedBehaviorSanitizer (a report from either
# fails the run).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

build() {   # folder, extra cmake options...
    local dir=$1; shift
    cmake -S . -B "$dir" -DKORVANE_BENCH=OFF "$@" >/dev/null
    cmake --build "$dir" -j "$jobs"
}

build build
(cd build && ctest --output-on-failure --no-tests=error -j "$jobs")

if [ "${KORVANE_SKIP_SANITIZE:-0}" != 1 ]; then
    build build-sanitize -DKORVANE_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
    export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1"
    export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
    (cd build-sanitize && ctest --output-on-failure --no-tests=error -j "$jobs")
fi
