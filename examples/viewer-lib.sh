# Shell functions for scripts that run REXX code while the trace viewer
# shows it. Source this file, then:
#   start_viewer VIEWER FILE   starts VIEWER (the korvane-viewer program)
#                              writing to FILE and waits until it owns the
#                              trace queue. Answers 0 when it does; 1 when
#                              another viewer already owns the queue (that
#                              viewer shows the lines); 2 when it could not
#                              start. Says which on stderr.
#   stop_viewer                ends the viewer that start_viewer started, if
#                              any, as Ctrl-C would
start_viewer() {
    viewer_pid=""
    local errors
    errors=$(mktemp)
    "$1" --output "$2" 2>"$errors" &
    local pid=$!
    # The viewer says on stderr which queue it reads once it owns it; a
    # refused one ends within milliseconds.
    for _ in $(seq 500); do
        grep -q "korvane-viewer: reading" "$errors" && break
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.01
    done
    if kill -0 "$pid" 2>/dev/null; then
        viewer_pid=$pid
        rm -f "$errors"
        return 0
    fi
    local status=2 why
    wait "$pid" 2>/dev/null || true
    why=$(cat "$errors")
    rm -f "$errors"
    case "$why" in
        *"another viewer"*|*"already"*)
            echo "a trace viewer already runs: the trace lines appear there" >&2
            status=1 ;;
        *)
            echo "the trace viewer did not start: ${why:-no reason given}" >&2 ;;
    esac
    return "$status"
}

stop_viewer() {
    if [ -n "${viewer_pid:-}" ]; then
        kill -INT "$viewer_pid" 2>/dev/null || true
        wait "$viewer_pid" 2>/dev/null || true
        viewer_pid=""
    fi
}
