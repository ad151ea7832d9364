#!/usr/bin/env bash
# The mail pipeline in one command: copies the shipped messages into a work
# folder (the report changes their time stamps), starts the trace viewer
# unless one already runs, runs collect, report, handoff, decode and trace
# under one korvane-run (so the pool lives from the first script to the
# last), and shows the lines the example traced.
#   run.sh [work-folder]
# Without a work folder it uses a temporary one and removes it at the end.
#
# Where the programs come from: see ../programs.sh.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../programs.sh"
find_programs korvane korvane-run korvane-viewer

temporary=0
if [ -n "${1:-}" ]; then
    work=$1
    mkdir -p "$work"
else
    work=$(mktemp -d "${TMPDIR:-/tmp}/korvane-mail-XXXXXX")
    temporary=1
fi
shown=$(mktemp)
. "$here/../viewer-lib.sh"
cleanup() {
    stop_viewer
    rm -f "$shown"
    if [ "$temporary" = 1 ]; then rm -rf "$work"; fi
}
trap cleanup EXIT
cp "$here"/messages/*.eml "$work"/

viewer=0
start_viewer "$bin/korvane-viewer" "$shown" || viewer=$?   # runs without a viewer too

# handoff.rexx starts a plain regina process that reads the runner's pool:
# it finds the library where the runner does.
if [ -n "$libdir" ]; then export LD_LIBRARY_PATH="$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"; fi
status=0
"$bin/korvane-run" "$here/collect.rexx" "$work" -- "$here/report.rexx" \
    -- "$here/handoff.rexx" -- "$here/decode.rexx" -- "$here/trace.rexx" || status=$?
stop_viewer

echo
if [ "$viewer" -eq 0 ]; then
    own=$(grep -c 'Mail example:' "$shown" || true)
    echo "== the lines the example traced ($own of the $(wc -l <"$shown") lines the viewer showed;"
    echo "   the others are the library's own: each call's entry and KvDispVars's listing of the pool)"
    grep 'Mail example:' "$shown" || true
elif [ "$viewer" -eq 1 ]; then
    echo "== the trace lines went to the viewer that already runs"
fi
if [ "$temporary" = 1 ]; then
    echo "== messages and their new time stamps (in a temporary folder; give run.sh a folder to keep them)"
else
    echo "== messages and their new time stamps in $work"
fi
ls -l --time-style=+%Y-%m-%d\ %H:%M "$work" | tail -n +2
exit "$status"
