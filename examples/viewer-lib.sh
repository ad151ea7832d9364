# Shell functions for scripts that run REXX code while the trace viewer
# shows it. Source this file, then:
#   start_viewer BUILD_FOLDER FILE   starts korvane-viewer writing to FILE and
#                                    waits until it owns the queue
#   stop_viewer                      ends it (as Ctrl-C would)
start_viewer() {
    "$1/korvane-viewer" --output "$2" &
    viewer_pid=$!
    local sock="${XDG_RUNTIME_DIR:+$XDG_RUNTIME_DIR/korvane}"
    sock="${sock:-/tmp/korvane-$(id -u)}/QUEUES.PRINTF32"
    for _ in $(seq 200); do [ -S "$sock" ] && break; sleep 0.01; done
    if ! kill -0 "$viewer_pid" 2>/dev/null; then
        echo "the trace viewer did not start (is another one running?)" >&2
        return 1
    fi
}

stop_viewer() {
    kill -INT "$viewer_pid" 2>/dev/null || true
    wait "$viewer_pid" 2>/dev/null || true
}
