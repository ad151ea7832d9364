# Shell functions for scripts that run REXX code while the trace viewer
# shows it. Source this file, then:
#   start_viewer BUILD_FOLDER FILE   starts korvane-viewer writing to FILE and
#                                    waits until it owns the queue
#   stop_viewer                      ends it (as Ctrl-C would)
start_viewer() {
    viewer_err=$(mktemp)
    "$1/korvane-viewer" --output "$2" 2>"$viewer_err" &
    viewer_pid=$!
    # The viewer says on stderr which queue it reads once it owns it.
    for _ in $(seq 500); do
        grep -q "korvane-viewer: reading" "$viewer_err" && break
        kill -0 "$viewer_pid" 2>/dev/null || break
        sleep 0.01
    done
    if ! kill -0 "$viewer_pid" 2>/dev/null; then
        cat "$viewer_err" >&2
        rm -f "$viewer_err"
        echo "the trace viewer did not start" >&2
        return 1
    fi
}

stop_viewer() {
    kill -INT "$viewer_pid" 2>/dev/null || true
    wait "$viewer_pid" 2>/dev/null || true
    rm -f "$viewer_err"
}
