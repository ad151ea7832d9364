#!/usr/bin/env bash
# Makes the Debian packages the Debian way, with dpkg-buildpackage and the
# debian/ folder: build-package/korvane_<version>_<arch>.deb and
# build-package/korvane-redis_<version>_<arch>.deb (with their -dbgsym
# packages, .buildinfo and .changes). dpkg-buildpackage writes its results
# beside the source folder, so it builds a copy of the source in
# build-package/source. Prints how long it took. A folder other than
# build-package may be given; DEB_BUILD_OPTIONS is passed on (by default
# parallel=<cores>).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$(realpath -m "${1:-build-package}")
mkdir -p "$dir"
rm -rf "$dir/source"
rm -f "$dir"/korvane*.deb "$dir"/korvane*.ddeb "$dir"/korvane_*.buildinfo "$dir"/korvane_*.changes
mkdir "$dir/source"
# The source as it stands, without what git ignores (the build folders).
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -z --cached --others --exclude-standard | xargs -0 -r sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh |
        tar --null -T - -cf - | tar -xf - -C "$dir/source"
else
    tar --exclude='./build*' --anchored -cf - . | tar -xf - -C "$dir/source"
fi
export DEB_BUILD_OPTIONS=${DEB_BUILD_OPTIONS:-parallel=$(nproc)}
start=$(date +%s.%N)
(cd "$dir/source" && dpkg-buildpackage -us -uc -b >"$dir/dpkg-buildpackage.log" 2>&1) || {
    tail -40 "$dir/dpkg-buildpackage.log" >&2
    echo "package: dpkg-buildpackage failed; its output is in $dir/dpkg-buildpackage.log" >&2
    exit 1
}
done=$(date +%s.%N)
awk -v a="$start" -v b="$done" 'BEGIN { printf "package: dpkg-buildpackage %.1f s\n", b - a }'
ls "$dir"/*.deb
