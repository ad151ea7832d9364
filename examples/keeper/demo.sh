#!/usr/bin/env bash
# The pool outlives separate regina runs: a keeper holds it while one
# `regina` process saves and ends and a later one loads; the shell reads
# and changes the same pool with korvane-pool.
#   examples/keeper/demo.sh
# It runs in a session of its own (a private runtime folder), so a pool or
# keeper of yours is left alone, and it ends the keeper it started. The
# programs come from a build or an installation: see ../programs.sh.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../programs.sh"
find_programs korvane korvane-pool
export PATH="$bin:$PATH"
if [ -n "$libdir" ]; then export LD_LIBRARY_PATH="$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"; fi
session=$(mktemp -d "${TMPDIR:-/tmp}/korvane-keeper-demo-XXXXXX")
export XDG_RUNTIME_DIR=$session
cd "$here"

# Shows a command line as typed, then runs it.
show() { echo; echo "\$ $1"; eval "$1"; }

trap 'korvane-pool stop >/dev/null 2>&1 || true; rm -rf "$session"' EXIT
# Returns once the keeper holds the pool.
show "korvane-pool keep --daemon"

show "regina ./a.rexx"                      # saves, then ends
show "regina ./b.rexx"                      # a process of its own loads what a.rexx saved
show "korvane-pool set NOTE 'set from the shell'"
show "regina ./b.rexx"
show "korvane-pool get SQUARES. | tail -n 2"
show "korvane-pool get GREETING"; echo
show "korvane-pool list"
show "korvane-pool stop 2>&1"               # the last holder: the pool ends with it
show "korvane-pool list || true"            # no pool any more
