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
"$build/korvane-viewer" --output "$shown" &
viewer=$!
# The viewer is ready once its socket exists.
sock="${XDG_RUNTIME_DIR:+$XDG_RUNTIME_DIR/korvane}"
sock="${sock:-/tmp/korvane-$(id -u)}/QUEUES.PRINTF32"
for _ in $(seq 200); do [ -S "$sock" ] && break; sleep 0.01; done
if ! kill -0 "$viewer" 2>/dev/null; then
    echo "demo: the viewer did not start (is another one running?)" >&2
    exit 1
fi
sleep 0.05

echo "== regina examples/trace_demo.rexx"
LD_LIBRARY_PATH="$build${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" regina "$root/examples/trace_demo.rexx"

kill -INT "$viewer"
wait "$viewer" || true
echo "== what the viewer showed"
cat "$shown"

echo
echo "== the mail pipeline: examples/mail/run.sh"
KORVANE_BUILD="$build" bash "$root/examples/mail/run.sh"
