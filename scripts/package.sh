#!/usr/bin/env bash
# Makes the Debian packages from a build of only what they install (no
# tests, no benchmarks): build-package/korvane_<version>_<arch>.deb and, when
# hiredis is there, build-package/korvane-redis_<version>_<arch>.deb. Prints
# how long the build and cpack took. A folder other than build-package may
# be given.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-package}
start=$(date +%s.%N)
cmake -S . -B "$dir" -DKORVANE_TESTS=OFF -DKORVANE_BENCH=OFF >/dev/null
cmake --build "$dir" -j "$(nproc)" >/dev/null
built=$(date +%s.%N)
(cd "$dir" && cpack -G DEB >/dev/null)
done=$(date +%s.%N)
awk -v a="$start" -v b="$built" -v c="$done" 'BEGIN { printf "package: build %.1f s, cpack %.1f s\n", b - a, c - b }'
ls "$dir"/*.deb
