#!/usr/bin/env bash
# Times zelnor -a against cp -a --preserve=all and rsync -aX on the workloads
# of ../shared/bench/mkdata.sh and prints a markdown table (see README.md).
#
#   bench/run.sh [-n RUNS] [-w WORKLOAD,...] [--zelnor COMMAND] [--smoke]
#
#   -n RUNS      timed runs per copier, workload and CPU setting (default 5)
#   -w LIST      workloads, comma-separated (default big,tree,sparse,mixed)
#   --zelnor C   the zelnor command (default: $ZELNOR, else build/zelnor);
#                split into words, so ZELNOR='cp -a' stands in for a build
#   --smoke      tree only, one run per copier, no strace: proves the script
#                works; fails when a copier fails or zelnor's copy is unfaithful
#
# ZBENCH is the scratch root (default: that of mkdata.sh). The workloads stay
# there for the next run; the copies are removed. Exit status: 0, or 1 when a
# copier failed or zelnor's copy was not faithful, 2 for a bad command line.
set -euo pipefail
umask 022   # the workloads' directory modes are chosen to survive this umask

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
HERE=$ROOT/bench
MKDATA=$ROOT/../shared/bench/mkdata.sh
COPIERS=(zelnor cp rsync)
RUNS=5
WORKLOADS=(big tree sparse mixed)
SMOKE=0
ZELNOR=${ZELNOR:-$ROOT/build/zelnor}

die() { echo "run.sh: $*" >&2; exit 2; }
usage() { sed -n '2,/^set /{/^set /d;s/^# \{0,1\}//;p}' "$0" >&2; exit 2; }

while (( $# )); do
    case $1 in
        -n) [[ ${2:-} =~ ^[1-9][0-9]*$ ]] || usage; RUNS=$2; shift 2 ;;
        -w) [[ -n ${2:-} ]] || usage; IFS=, read -ra WORKLOADS <<< "$2"; shift 2 ;;
        --zelnor) [[ -n ${2:-} ]] || usage; ZELNOR=$2; shift 2 ;;
        --smoke) SMOKE=1; shift ;;
        *) usage ;;
    esac
done
if (( SMOKE )); then RUNS=1; WORKLOADS=(tree); fi

read -ra ZCMD <<< "$ZELNOR"
command -v "${ZCMD[0]}" >/dev/null || die "no zelnor at ${ZCMD[0]}: build it (cmake -S . -B build && cmake --build build -j) or give --zelnor"
[[ -x $MKDATA ]] || die "workload generator missing: $MKDATA"
if [[ -z ${ZBENCH:-} ]]; then
    # shellcheck disable=SC2016  # the pattern matches mkdata.sh's own text
    ZBENCH=$(sed -n 's/^ZBENCH=\${ZBENCH:-\(.*\)}$/\1/p' "$MKDATA")
    [[ -n $ZBENCH ]] || die "cannot tell mkdata.sh's scratch root: set ZBENCH"
fi
export ZBENCH

need=()
command -v python3 >/dev/null || need+=(python3)
command -v rsync >/dev/null || need+=(rsync)
[[ -x /usr/bin/time ]] || need+=(time)
(( SMOKE )) || command -v strace >/dev/null || need+=(strace)
if (( ${#need[@]} )); then
    echo "run.sh: installing ${need[*]}" >&2
    if ! { apt-get update -qq && apt-get install -y -qq --no-install-recommends "${need[@]}"; } >&2; then
        die "cannot install ${need[*]}"
    fi
fi

"$MKDATA" "${WORKLOADS[@]}" >&2
WORK=$(mktemp -d "$ZBENCH/run.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
RESULTS=$WORK/results
: > "$RESULTS"
NOTES=()
FAIL=0

# Sets CMD to copier $1 making $3 a copy of $2. $3 must not exist yet and
# its parent must be an empty directory: zelnor -a needs an existing
# destination directory and copies into it under the source's name, cp makes
# $3 the copy, and rsync does with both trailing slashes.
copyCommand() {
    case $1 in
        zelnor) CMD=("${ZCMD[@]}" -a "$2" "$(dirname "$3")") ;;
        cp) CMD=(cp -a --preserve=all "$2" "$3") ;;
        rsync) CMD=(rsync -aX "$2/" "$3/") ;;
    esac
}

# Copies workload $1 with copier $2 into a fresh parent, untimed (fills the
# page cache), and removes the copy.
warmUp() {
    rm -rf "${WORK:?}/$2"; mkdir "${WORK:?}/$2"
    copyCommand "$2" "$ZBENCH/data/$1" "$WORK/$2/$1"
    "${CMD[@]}" >/dev/null 2>&1 || true   # a failing copier shows in its timed runs
    rm -rf "${WORK:?}/$2"
}

# One timed run of copier $4 on workload $1, on CPUs $2 ("all" or "1"), with
# the cache $3 ("warm" or "cold"); appends its result line and checks the copy.
timedRun() {
    local w=$1 cpus=$2 cache=$3 c=$4 src=$ZBENCH/data/$1 dst=$WORK/$4/$1
    local pin=() verbose=() status=0 t0 t1 rss verdict label=$cpus
    [[ $cpus == 1 ]] && pin=(taskset -c 0)
    [[ $cpus == all ]] && label="all ($(nproc))"
    [[ $c == zelnor ]] && verbose=(-v)
    rm -rf "${WORK:?}/$c"; mkdir "${WORK:?}/$c"
    python3 "$HERE/faithful.py" snap "$src" "$WORK/snap"
    copyCommand "$c" "$src" "$dst"
    sync
    [[ $cache == cold ]] && echo 3 > /proc/sys/vm/drop_caches
    t0=${EPOCHREALTIME/[.,]/}
    /usr/bin/time -f %M -o "$WORK/rss" "${pin[@]}" "${CMD[@]}" > "$WORK/out" 2>&1 || status=$?
    t1=${EPOCHREALTIME/[.,]/}
    rss=$(tail -n 1 "$WORK/rss")
    if (( status )); then
        echo "run.sh: $c on $w exited with $status:" >&2
        head -n 5 "$WORK/out" >&2
        FAIL=1
    fi
    verdict=$(python3 "$HERE/faithful.py" check "${verbose[@]}" "$WORK/snap" "$src" "$dst")
    [[ $c == zelnor && $verdict != ok ]] && FAIL=1
    printf 'run\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$w" "$label" "$cache" "$c" \
        "$(( t1 - t0 ))" "$rss" "$status" "$verdict" >> "$RESULTS"
    rm -rf "${WORK:?}/$c"
}

# System calls per regular file of workload $1 for each copier, from
# strace -c -f (directories and links are in the count, not in the divisor).
countCalls() {
    local w=$1 src=$ZBENCH/data/$1 c files calls
    files=$(find "$src" -type f -printf . | wc -c)
    for c in "${COPIERS[@]}"; do
        rm -rf "${WORK:?}/$c"; mkdir "${WORK:?}/$c"
        copyCommand "$c" "$src" "$WORK/$c/$w"
        strace -c -f -o "$WORK/strace" "${CMD[@]}" >/dev/null 2>&1 || true   # failures show in the timed runs
        calls=$(awk '$NF == "total" { print $4 }' "$WORK/strace")
        printf 'sys\t%s\t%s\t%s\n' "$w" "$c" "$(awk -v c="${calls:-0}" -v n="$files" 'BEGIN { printf "%.1f", c / n }')" >> "$RESULTS"
        rm -rf "${WORK:?}/$c"
    done
}

CPUSETS=(all 1)
(( SMOKE )) && CPUSETS=(all)
for w in "${WORKLOADS[@]}"; do
    if (( ! SMOKE )); then
        for c in "${COPIERS[@]}"; do warmUp "$w" "$c"; done
    fi
    for cpus in "${CPUSETS[@]}"; do
        for (( r = 0; r < RUNS; r++ )); do
            for (( i = 0; i < ${#COPIERS[@]}; i++ )); do   # each run starts with the next copier
                timedRun "$w" "$cpus" warm "${COPIERS[(r + i) % ${#COPIERS[@]}]}"
            done
        done
    done
    if (( ! SMOKE )) && [[ $w == big* ]]; then
        if (sync && echo 3 > /proc/sys/vm/drop_caches) 2>/dev/null; then
            for c in "${COPIERS[@]}"; do timedRun "$w" all cold "$c"; done
        else
            NOTES+=("cold run of $w skipped: this machine does not let the page cache be dropped")
        fi
    fi
    (( SMOKE )) || [[ $w != tree ]] || countCalls "$w"
done

echo "zelnor: ${ZELNOR#"$ROOT"/}; $(nproc) CPUs; $(df -PT "$ZBENCH" | awk 'NR == 2 { print $2 }') under ZBENCH; $RUNS timed runs per row"
echo
python3 "$HERE/table.py" "$RESULTS"
for note in "${NOTES[@]}"; do echo; echo "$note"; done
exit "$FAIL"
