#!/bin/bash
# scripts/soak.sh SECONDS [WORKERS [KILL_MS]]: a soak of the pool under
# random kills.
# WORKERS regina processes (default 6) save and load values and stems of
# their own and shared ones (each value carrying its writer, sequence and a
# checksum, see soak_worker.rexx), and values of their own of 1-40 KB saved
# again with a new length every time, in a pool that they and a keeper
# (`korvane-pool keep --daemon`) hold, while a killer sends SIGKILL every
# KILL_MS ms (default 100; 0 sends none, for a run to compare with) to a
# random worker or, one time in five, to the keeper. A killed worker or
# keeper is started again. At the end one more process checks every value,
# the keeper stops, and the figures are printed: calls checked, kills, torn
# and lost values, failed calls, crashed and hung processes, objects left in
# /dev/shm, the slowest call in milliseconds, and the pool's peak bytes in
# /dev/shm (sampled while it runs) beside the live data at the end.
# Not part of the test run. KORVANE_BUILD names the build folder (default:
# build). Exits 1 when anything was torn, lost or left.
set -u
secs=${1:?usage: scripts/soak.sh SECONDS [WORKERS [KILL_MS]]}
workers=${2:-6}
kill_ms=${3:-100}
here=$(cd "$(dirname "$0")" && pwd)
build=${KORVANE_BUILD:-$(dirname "$here")/build}
if [ ! -f "$build/libkorvane.so" ] || [ ! -x "$build/korvane-pool" ]; then
    echo "soak: build the library and korvane-pool in $build first" >&2
    exit 2
fi
work=$(mktemp -d /tmp/korvane-soak-XXXXXX)
mkdir -m 700 "$work/run"
export XDG_RUNTIME_DIR=$work/run
export LD_LIBRARY_PATH=$build${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
pool=$build/korvane-pool
stop=$work/stop

# The keeper: started again whenever it was killed, until the end.
(
    while [ ! -e "$stop" ]; do
        "$pool" keep >>"$work/keeper.log" 2>&1 &
        echo $! >"$work/keeper.pid"
        wait $! 2>/dev/null
    done
) &
keeperLoop=$!
for _ in $(seq 100); do "$pool" set SOAK started >/dev/null 2>&1 && break; sleep 0.05; done

loops=()
for i in $(seq "$workers"); do
    (
        while [ ! -e "$stop" ]; do
            regina "$here/soak_worker.rexx" "$i" "$workers" "$work/w$i.log" "$stop" >/dev/null 2>&1 &
            echo $! >"$work/w$i.pid"
            wait $! 2>/dev/null
            status=$?
            # 0: stopped; 137: our SIGKILL. Anything else is a crash.
            if [ "$status" != 0 ] && [ "$status" != 137 ]; then echo "$status" >>"$work/crashed"; fi
        done
    ) &
    loops+=($!)
done

# The bytes of the session's folder in /dev/shm (the pool and everything it
# keeps), 0 while there is none.
shm_bytes() {
    local key
    key=$(cat "$XDG_RUNTIME_DIR/korvane/session-key" 2>/dev/null) || { echo 0; return; }
    du -s -B1 "/dev/shm/korvane-$(id -u)-$key" 2>/dev/null | cut -f1 || echo 0
}
peak=0
sample() {
    local b
    b=$(shm_bytes)
    if [ "${b:-0}" -gt "$peak" ]; then peak=$b; fi
}

kills=0
keeperKills=0
end=$((SECONDS + secs))
while [ "$SECONDS" -lt "$end" ]; do
    sample
    if [ "$kill_ms" = 0 ]; then sleep 0.1; continue; fi
    sleep "$(printf '%d.%03d' $((kill_ms / 1000)) $((kill_ms % 1000)))"
    if [ $((RANDOM % 5)) = 0 ]; then
        pid=$(cat "$work/keeper.pid" 2>/dev/null) || continue
        kill -9 "$pid" 2>/dev/null && keeperKills=$((keeperKills + 1))
        continue
    fi
    i=$((RANDOM % workers + 1))
    pid=$(cat "$work/w$i.pid" 2>/dev/null) || continue
    kill -9 "$pid" 2>/dev/null && kills=$((kills + 1))
done
touch "$stop"
# A worker that does not end within 20 s of the stop hangs.
hung=0
for _ in $(seq 200); do
    alive=0
    for l in "${loops[@]}"; do kill -0 "$l" 2>/dev/null && alive=$((alive + 1)); done
    [ "$alive" = 0 ] && break
    sleep 0.1
done
for i in $(seq "$workers"); do
    pid=$(cat "$work/w$i.pid" 2>/dev/null) || continue
    if kill -0 "$pid" 2>/dev/null; then hung=$((hung + 1)); kill -9 "$pid" 2>/dev/null; fi
done
wait "${loops[@]}" 2>/dev/null

regina "$here/soak_worker.rexx" 0 "$workers" "$work/final.log" "$stop" >/dev/null 2>&1
sample
"$pool" stop >/dev/null 2>&1
wait "$keeperLoop" 2>/dev/null
"$pool" list >/dev/null 2>&1   # the next user of the session takes what dead holders left
sleep 0.2
key=$(cat "$XDG_RUNTIME_DIR/korvane/session-key" 2>/dev/null)
left=0
folder=/dev/shm/korvane-$(id -u)-${key:-none}
if [ -d "$folder" ]; then left=$(( $(ls -A "$folder" | wc -l) + 1 )); fi
crashed=$(cat "$work/crashed" 2>/dev/null | wc -l)

logs=("$work"/w*.log "$work/final.log")
count() { cat "${logs[@]}" 2>/dev/null | grep -c "^$1 "; }
slowest=$(cat "${logs[@]}" 2>/dev/null | awk '$1 == "slow" && $2 > m { m = $2 } END { printf "%.1f ms", m * 1000 }')
torn=$(count torn)
lost=$(count lost)
echo "seconds:          $secs ($workers workers)"
echo "calls checked:    $(count ok)"
echo "kills:            $kills of workers, $keeperKills of keepers (each started again)"
echo "torn values:      $torn"
echo "lost values:      $lost"
echo "failed calls:     $(count fail)"
echo "crashed:          $crashed (ended otherwise than stopped or killed by the soak)"
echo "hung:             $hung (still running 20 s after the stop)"
echo "objects left:     $left"
echo "slowest call:     $slowest (any call, also those right after a kill)"
cat "${logs[@]}" 2>/dev/null | grep -E "^(torn|lost|fail) " | sort | uniq -c | sort -rn | head -8 | sed 's/^/  /'
final_bad=$(grep -cE "^(torn|lost) " "$work/final.log" 2>/dev/null)
echo "final check:      $(grep -c '^ok ' "$work/final.log" 2>/dev/null) whole, ${final_bad:-0} torn or lost"
live=$(awk '$1 == "live" { print $2 }' "$work/final.log" 2>/dev/null)
echo "pool bytes:       peak $peak in /dev/shm (sampled while it ran), live data at the end ${live:-?}" \
    "(names and values)$(awk -v p="$peak" -v l="${live:-0}" 'BEGIN { if (l > 0) printf ": %.1fx", p / l }')"
rm -rf "$work"
[ "$torn" = 0 ] && [ "$lost" = 0 ] && [ "$left" = 0 ] && [ "$crashed" = 0 ] && [ "$hung" = 0 ]
