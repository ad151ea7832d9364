#!/usr/bin/env bash
# The main job, for now: builds the library if needed, starts the trace
# viewer, runs a REXX script with `regina` that writes trace lines through
# KvTrace, stops the viewer and shows what it displayed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${KORVANE_BUILD:-$root/build}

if [ ! -f "$build/libkorvane.so" ] || [ ! -x "$build/korvane-viewer" ]; then
    cmake -S . -B "$build" -DKORVANE_BENCH=OFF >/dev/null
    cmake --build "$build" -j "$(nproc)" --target korvane korvane-viewer >/dev/null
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
