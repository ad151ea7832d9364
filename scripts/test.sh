#!/usr/bin/env bash
# Builds the library and runs every test: once in a plain build and once
# with AddressSanitizer and UndefinedBehaviorSanitizer (a report from either
# fails the run). Both builds run and are reported whatever the first one
# gives; the script fails when either did. Both are built with warnings as
# errors (KORVANE_WERROR). KORVANE_JOBS sets how many jobs build and test at
# once (default: the machine's cores).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${KORVANE_JOBS:-$(nproc)}

build() {   # folder, extra cmake options...
    local dir=$1; shift
    cmake -S . -B "$dir" -DKORVANE_BENCH=OFF -DKORVANE_WERROR=ON "$@" >/dev/null && cmake --build "$dir" -j "$jobs"
}

passed=() failed=()
check() {   # folder, extra cmake options...
    local dir=$1
    if build "$@" && (cd "$dir" && ctest --output-on-failure --no-tests=error -j "$jobs"); then
        passed+=("$dir")
    else
        failed+=("$dir")
    fi
}

check build
if [ "${KORVANE_SKIP_SANITIZE:-0}" != 1 ]; then
    export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1"
    export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
    check build-sanitize -DKORVANE_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
fi

echo
for dir in ${passed[@]+"${passed[@]}"}; do echo "test.sh: $dir: every test passed"; done
for dir in ${failed[@]+"${failed[@]}"}; do echo "test.sh: $dir: FAILED (its build or tests, above)"; done
[ ${#failed[@]} -eq 0 ]
