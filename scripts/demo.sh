#!/usr/bin/env bash
# The main job: real REXX scripts use the library.
#  1. A script run by plain `regina` writes trace lines with KvTrace; the
#     trace viewer shows them.
#  2. The mail pipeline: under one korvane-run, scripts collect a folder of
#     mail messages into the pool, report them sorted by date and set each
#     file's time stamps, hand the pool to a separate `regina` process,
#     decode a Base64 attachment and trace; the viewer shows the trace.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${KORVANE_BUILD:-$root/build}

if [ ! -f "$build/libkorvane.so" ] || [ ! -x "$build/korvane-viewer" ] || [ ! -x "$build/korvane-run" ]; then
    echo "== building"
    cmake -S . -B "$build" -DKORVANE_BENCH=OFF >/dev/null
    cmake --build "$build" -j "$(nproc)" --target korvane korvane-viewer korvane-run >/dev/null
fi

shown=$(mktemp)
trap 'rm -f "$shown"' EXIT
. "$root/examples/viewer-lib.sh"
start_viewer "$build" "$shown"

echo "== regina examples/trace_demo.rexx"
LD_LIBRARY_PATH="$build${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" regina "$root/examples/trace_demo.rexx"

stop_viewer
echo "== what the viewer showed"
cat "$shown"

echo
echo "== the mail pipeline: examples/mail/run.sh"
KORVANE_BUILD="$build" bash "$root/examples/mail/run.sh"
