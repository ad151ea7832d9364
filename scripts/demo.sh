#!/usr/bin/env bash
# The main job: real REXX scripts use the library.
#  1. A script run by plain `regina` writes trace lines with KvTrace; the
#     trace viewer shows them.
#  2. The mail pipeline (examples/mail/run.sh): under one korvane-run,
#     scripts collect a folder of mail messages into the pool, report them
#     sorted by date and set each file's time stamps, hand the pool to a
#     separate `regina` process, decode a Base64 attachment and trace.
#  3. The keeper (examples/keeper/demo.sh): `korvane-pool keep` holds the
#     pool while separate `regina` runs save into it and load from it, and
#     the shell lists and changes it with korvane-pool.
# When a viewer already runs (in another terminal), the lines go there and
# this script says so; else it starts one and shows what it displayed.
# Leaves nothing behind in /tmp.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
export KORVANE_BUILD=${KORVANE_BUILD:-$root/build}
. "$root/examples/programs.sh"
find_programs korvane korvane-viewer korvane-run korvane-pool

shown=$(mktemp)
. "$root/examples/viewer-lib.sh"
trap 'stop_viewer; rm -f "$shown"' EXIT
viewer=0
start_viewer "$bin/korvane-viewer" "$shown" || viewer=$?

echo "== regina examples/trace_demo.rexx"
LD_LIBRARY_PATH="$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" regina "$root/examples/trace_demo.rexx"
stop_viewer
if [ "$viewer" -eq 0 ]; then
    echo "== what the viewer showed"
    cat "$shown"
elif [ "$viewer" -eq 1 ]; then
    echo "== the trace lines went to the viewer that already runs"
fi

echo
echo "== the mail pipeline: examples/mail/run.sh"
bash "$root/examples/mail/run.sh"

echo
echo "== the pool outlives separate regina runs: examples/keeper/demo.sh"
bash "$root/examples/keeper/demo.sh"
