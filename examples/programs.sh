# Where the examples' shell scripts find Korvane's programs. Source this
# file, then:
#   find_programs TARGET...   sets `bin`, the folder of korvane-run,
#                             korvane-viewer and korvane-pool, and `libdir`,
#                             the folder the loader must be told of (empty
#                             when Regina finds the library by itself)
# They come from $KORVANE_BUILD when set (a build folder), else, in a source
# tree, from its build/ folder (in a source tree, TARGETs are built when one
# is missing); else from the installed programs on PATH.
find_programs() {
    local examples root t missing=0
    examples=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
    libdir=""
    if [ -n "${KORVANE_BUILD:-}" ] || { [ -f "$examples/../CMakeLists.txt" ] && [ -d "$examples/../src" ]; }; then
        bin=${KORVANE_BUILD:-$examples/../build}
        libdir=$bin
        root=$(cd "$examples/.." && pwd)
        for t in "$@"; do
            if [ "$t" = korvane ]; then [ -f "$bin/libkorvane.so" ] || missing=1
            else [ -x "$bin/$t" ] || missing=1; fi
        done
        if [ "$missing" = 1 ] && [ -f "$root/CMakeLists.txt" ]; then
            echo "== building $*" >&2
            cmake -S "$root" -B "$bin" -DKORVANE_BENCH=OFF >/dev/null
            cmake --build "$bin" -j "$(nproc)" --target "$@" >/dev/null
        fi
    else
        local run
        if ! run=$(command -v korvane-run); then
            echo "Korvane is not installed: korvane-run is not on PATH" >&2
            return 2
        fi
        bin=$(cd "$(dirname "$run")" && pwd)
        # Installed under another prefix than Regina's: the library is in lib/.
        if [ -e "$bin/../lib/libkorvane.so" ]; then libdir=$(cd "$bin/../lib" && pwd); fi
    fi
}
