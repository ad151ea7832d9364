#!/usr/bin/env bash
# The mail pipeline in one command: builds what is missing, copies the
# shipped messages into a work folder (the report changes their time
# stamps), starts the trace viewer, runs collect, report, decode and trace
# under one korvane-run (so the pool lives from the first script to the
# last), stops the viewer and shows what it displayed.
#   examples/mail/run.sh [work-folder]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${KORVANE_BUILD:-$root/build}
if [ ! -x "$build/korvane-run" ] || [ ! -x "$build/korvane-viewer" ]; then
    cmake -S "$root" -B "$build" -DKORVANE_BENCH=OFF >/dev/null
    cmake --build "$build" -j "$(nproc)" --target korvane-run korvane-viewer >/dev/null
fi

work=${1:-$(mktemp -d /tmp/korvane-mail-XXXXXX)}
mkdir -p "$work"
cp "$here"/messages/*.eml "$work"/

shown=$(mktemp)
trap 'rm -f "$shown"' EXIT
. "$root/examples/viewer-lib.sh"
start_viewer "$build" "$shown" || true   # the pipeline runs without a viewer too

status=0
# handoff.rexx starts a plain regina process that reads the runner's pool:
# it finds the library where the runner does.
export LD_LIBRARY_PATH="$build${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
"$build/korvane-run" "$here/collect.rexx" "$work" -- "$here/report.rexx" \
    -- "$here/handoff.rexx" -- "$here/decode.rexx" -- "$here/trace.rexx" || status=$?

stop_viewer
echo
echo "== the trace viewer showed (first 20 lines of $(wc -l <"$shown"))"
head -20 "$shown"
echo "== messages and their new time stamps in $work"
ls -l --time-style=+%Y-%m-%d\ %H:%M "$work"
exit "$status"
