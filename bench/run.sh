#!/usr/bin/env bash
# Times zelnor -a against cp -a --preserve=all and rsync -aX on the workloads
# of bench/mkdata.sh and prints a markdown table (see README.md).
#
#   bench/run.sh [-n RUNS] [-w WORKLOAD,...] [--zelnor COMMAND] [--smoke]
#
#   -n RUNS      timed runs per copier in each row (default 5)
#   -w LIST      comma-separated, among big, big256, tree, sparse, mixed,
#                links, xfs and btrfs (the tree inside a loop-mounted image;
#                btrfs also pinned to 2, 4 and 8 CPUs),
#                squashfs and overlay (the tree read from a squashfs image and
#                from an overlayfs view, to ext4), fuse (a quarter of the tree
#                into and out of a FUSE passthrough that answers after 200 us),
#                fuse2ms (the same at 2 ms: a cp run takes minutes),
#                bindfs (the tree into a directory seen through bindfs),
#                rerun (each copier again over its up-to-date copy of the
#                tree, then after 1% of the files were touched), m1nested
#                and m1flat (a million tiny files in 1,000 directories and
#                in one: all CPUs only, about 30 minutes each with -n 3),
#                m1rerun (each copier again over its copy of m1nested);
#                default big,tree,sparse,mixed,links,xfs,btrfs,squashfs,
#                overlay,fuse,bindfs,rerun
#   --zelnor C   the zelnor command (default: $ZELNOR, else build/zelnor);
#                split into words, so ZELNOR='cp -a' stands in for a build
#   --smoke      tree and links only, one run per copier, no strace: proves
#                the script works; fails when a copier fails or zelnor's copy
#                is unfaithful
#
# ZBENCH is the scratch root (default /tmp/zbench). The workloads stay there
# for the next run; the copies are removed. Exit status: 0, or 1 when a copier
# failed or zelnor's copy was not faithful, 2 for a bad command line.
set -euo pipefail
umask 022   # the workloads' directory modes are chosen to survive this umask

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
HERE=$ROOT/bench
COPIERS=(zelnor cp rsync)
RUNS=5
WORKLOADS=(big tree sparse mixed links xfs btrfs squashfs overlay fuse bindfs rerun)
SMOKE=0
ZELNOR=${ZELNOR:-$ROOT/build/zelnor}
export ZBENCH=${ZBENCH:-/tmp/zbench}
DATA=$ZBENCH/workloads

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
if (( SMOKE )); then RUNS=1; WORKLOADS=(tree links); fi
for w in "${WORKLOADS[@]}"; do
    case $w in big|big256|tree|sparse|mixed|links|xfs|btrfs|squashfs|overlay|fuse|fuse2ms|bindfs|rerun|m1nested|m1flat|m1rerun) ;;
        *) usage ;;
    esac
done

read -ra ZCMD <<< "$ZELNOR"
command -v "${ZCMD[0]}" >/dev/null || die "no zelnor at ${ZCMD[0]}: build it (cmake -S . -B build && cmake --build build -j) or give --zelnor"
(( EUID == 0 )) || die "run it as root: the workloads have files of several owners"

# Installs the Debian packages $@ that are missing; fails when it cannot.
install() {
    echo "run.sh: installing $*" >&2
    { apt-get update -qq && apt-get install -y -qq --no-install-recommends "$@"; } >&2
}
need=()
command -v python3 >/dev/null || need+=(python3)
command -v rsync >/dev/null || need+=(rsync)
[[ -x /usr/bin/time ]] || need+=(time)
(( SMOKE )) || command -v strace >/dev/null || need+=(strace)
(( ${#need[@]} == 0 )) || install "${need[@]}" || die "cannot install ${need[*]}"

NOTES=()
FAIL=0
MOUNTED=()   # the mounts made, the last first to go
WORK=
# shellcheck disable=SC2317  # called by the trap
cleanUp() {
    local i
    for (( i = ${#MOUNTED[@]} - 1; i >= 0; i-- )); do
        umount "${MOUNTED[i]}" || echo "run.sh: cannot unmount ${MOUNTED[i]}" >&2
    done
    if [[ -n $WORK ]]; then rm -rf --one-file-system "$WORK"; fi
}
# Unmounts the last mount made.
unmountLast() {
    umount "${MOUNTED[-1]}"
    unset 'MOUNTED[-1]'
}
trap cleanUp EXIT

build=()
for w in "${WORKLOADS[@]}"; do
    case $w in
        xfs|btrfs) ;;
        rerun|squashfs|overlay|fuse*|bindfs) build+=(tree) ;;
        m1rerun) build+=(m1nested) ;;
        *) build+=("$w") ;;
    esac
done
(( ${#build[@]} == 0 )) || "$HERE/mkdata.sh" "${build[@]}" >&2
declare -A HAVE_IMAGE=() IMAGE_PACKAGE=([xfs]=xfsprogs [btrfs]=btrfs-progs)
for kind in xfs btrfs; do
    [[ " ${WORKLOADS[*]} " == *" $kind "* ]] || continue
    command -v "mkfs.$kind" >/dev/null || install "${IMAGE_PACKAGE[$kind]}" || true
    if "$HERE/mkdata.sh" "$kind" >&2; then
        HAVE_IMAGE[$kind]=1
    else
        NOTES+=("$kind rows skipped: the $kind image could not be made")
    fi
done
if [[ " ${WORKLOADS[*]} " == *" squashfs "* ]]; then
    command -v mksquashfs >/dev/null || install squashfs-tools || true
    grep -qw squashfs /proc/filesystems || command -v squashfuse >/dev/null || install squashfuse || true
fi
if [[ " ${WORKLOADS[*]} " == *" bindfs "* ]]; then
    command -v bindfs >/dev/null || install bindfs fuse3 || true
fi
FUSEDELAY=$ZBENCH/fusedelay
if [[ " ${WORKLOADS[*]} " == *" fuse"* ]]; then
    { command -v pkg-config && pkg-config --exists fuse3 && command -v fusermount3; } >/dev/null ||
        install libfuse3-dev fuse3 pkg-config || true
    if [[ ! $FUSEDELAY -nt $HERE/fusedelay.c ]]; then
        # shellcheck disable=SC2046  # the flags are words
        cc -O2 -o "$FUSEDELAY" "$HERE/fusedelay.c" $(pkg-config --cflags --libs fuse3) >&2 ||
            rm -f "$FUSEDELAY"
    fi
fi
WORK=$(mktemp -d "$ZBENCH/run.XXXXXX")
RESULTS=$WORK/results
: > "$RESULTS"

# Sets CMD to copier $1 making $3 a copy of $2 ($3 ends in the name of $2).
# Given $4 (update), $3 is an existing copy brought up to date. A fresh $3
# must not exist yet and its parent must be an empty directory: zelnor -a
# needs an existing destination directory and copies into it under the
# source's name, cp makes $3 the copy, and rsync does with both trailing
# slashes.
copyCommand() {
    local parent
    parent=$(dirname "$3")
    case $1${4:+ -u} in
        zelnor) CMD=("${ZCMD[@]}" -a "$2" "$parent") ;;
        "zelnor -u") CMD=("${ZCMD[@]}" -a -u "$2" "$parent") ;;
        cp) CMD=(cp -a --preserve=all "$2" "$3") ;;
        "cp -u") CMD=(cp -a -u --preserve=all "$2" "$parent") ;;
        rsync*) CMD=(rsync -aX "$2/" "$3/") ;;
    esac
}

# Runs CMD once, timed, on CPUs $2 ("all", or N: pinned to CPUs 0 to N-1)
# with the cache $3 ("warm" or "cold"), checks the copy $6 of $5 against the
# snapshot $WORK/snap and appends the result of row $1, copier $4. Further
# words ($7...) go to the check. With $WORK/dsnap present, also counts what
# was rewritten in $6.
measure() {
    local label=$1 cpus=$2 cache=$3 c=$4 src=$5 dst=$6 pin=() verbose=() status=0
    local t0 t1 rss verdict rewrites=- cpulabel=$cpus
    shift 6
    [[ $cpus == all ]] || pin=(taskset -c "0-$(( cpus - 1 ))")
    [[ $cpus == all ]] && cpulabel="all ($(nproc))"
    [[ $c == zelnor ]] && verbose=(-v)
    sync
    [[ $cache == cold ]] && echo 3 > /proc/sys/vm/drop_caches
    t0=${EPOCHREALTIME/[.,]/}
    /usr/bin/time -f %M -o "$WORK/rss" "${pin[@]}" "${CMD[@]}" > "$WORK/out" 2>&1 || status=$?
    t1=${EPOCHREALTIME/[.,]/}
    rss=$(tail -n 1 "$WORK/rss")
    if (( status )); then
        echo "run.sh: $c on $label exited with $status:" >&2
        head -n 5 "$WORK/out" >&2
        FAIL=1
    fi
    verdict=$(python3 "$HERE/faithful.py" check "${verbose[@]}" "$@" "$WORK/snap" "$src" "$dst")
    [[ $c == zelnor && $verdict != ok ]] && FAIL=1
    if [[ -f $WORK/dsnap ]]; then
        rewrites=$(python3 "$HERE/faithful.py" rewritten "$WORK/dsnap" "$dst")
        rm -f "$WORK/dsnap"
    fi
    printf 'run\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$label" "$cpulabel" "$cache" "$c" \
        "$(( t1 - t0 ))" "$rss" "$status" "$verdict" "$rewrites" >> "$RESULTS"
}

# One timed copy by copier $6 of $2 into a fresh $3/$6, removed afterwards:
# a run of row $1 on CPUs $4 with the cache $5. The cache "read" is a warm
# one, the source read again just before the copy: this machine evicts a few
# per cent of a million files' pages between runs even with memory free, and
# each page read back costs the copier that meets it.
timedRun() {
    local label=$1 src=$2 out=$3/$6 cpus=$4 cache=$5 c=$6
    "$HERE/rmtree.sh" "${out:?}"; mkdir -p "$out"
    python3 "$HERE/faithful.py" snap "$src" "$WORK/snap"
    if [[ $cache == read ]]; then
        readSource "$src"
        cache=warm
    fi
    copyCommand "$c" "$src" "$out/$(basename "$src")"
    measure "$label" "$cpus" "$cache" "$c" "$src" "$out/$(basename "$src")"
    "$HERE/rmtree.sh" "${out:?}"
}

# Copies $1 with copier $2 into a fresh $3/$2, untimed (fills the page cache),
# and removes the copy.
warmUp() {
    local out=$3/$2
    "$HERE/rmtree.sh" "${out:?}"; mkdir -p "$out"
    copyCommand "$2" "$1" "$out/$(basename "$1")"
    "${CMD[@]}" >/dev/null 2>&1 || true   # a failing copier shows in its timed runs
    "$HERE/rmtree.sh" "${out:?}"
}

# Reads all of $1, its directories, inodes and bytes, into the cache: for a
# million files much quicker than a copy by each copier and its removal.
readSource() {
    find "$1" -type f -print0 | xargs -0 -r -n 1000 -P "$(nproc)" cat -- > /dev/null
}

# Whether a copy of $1 ($2 copies, if given) fits in the free space and
# inodes beside it; a note says so when it does not.
roomFor() {
    local kib inodes free_kib free_inodes fits=1
    kib=$(( $(du -sk "$1" | cut -f1) * ${2:-1} ))
    inodes=$(( $(du -s --inodes "$1" | cut -f1) * ${2:-1} ))
    free_kib=$(df -Pk "$ZBENCH" | awk 'NR == 2 { print $4 }')
    # a filesystem that makes inodes as it needs them says it has none
    free_inodes=$(df -Pi "$ZBENCH" | awk 'NR == 2 { print $2 ? $4 : "-" }')
    (( free_kib > kib + kib / 20 )) || fits=0
    [[ $free_inodes == - ]] || (( free_inodes > inodes + inodes / 20 )) || fits=0
    (( fits )) || NOTES+=("rows of $(basename "$1") skipped: a copy needs $(( kib / 1024 )) MiB and $inodes inodes, $(( free_kib / 1024 )) MiB and $free_inodes inodes are free")
    (( fits ))
}

# RUNS rounds of one run per copier, each round starting with the next copier;
# $1 is the command run for each: it is given the copier.
rounds() {
    local r i
    for (( r = 0; r < RUNS; r++ )); do
        for (( i = 0; i < ${#COPIERS[@]}; i++ )); do
            "$@" "${COPIERS[(r + i) % ${#COPIERS[@]}]}"
        done
    done
}

# System calls per regular file of $2 for each copier, as row $1, from
# strace -c -f (directories and links are in the count, not in the divisor).
# With $4 (update), each copier brings its copy $3/COPIER/NAME up to date;
# otherwise it makes a fresh one in $3/COPIER, removed afterwards.
countCalls() {
    local label=$1 src=$2 c files calls dst
    files=$(find "$src" -type f -printf . | wc -c)
    for c in "${COPIERS[@]}"; do
        dst=$3/$c/$(basename "$src")
        [[ -n ${4:-} ]] || { rm -rf "${3:?}/$c"; mkdir -p "$3/$c"; }
        copyCommand "$c" "$src" "$dst" ${4:+update}
        strace -c -f -o "$WORK/strace" "${CMD[@]}" >/dev/null 2>&1 || true   # failures show in the timed runs
        calls=$(awk '$NF == "total" { print $4 }' "$WORK/strace")
        printf 'sys\t%s\t%s\t%s\n' "$label" "$c" "$(awk -v c="${calls:-0}" -v n="$files" 'BEGIN { printf "%.1f", c / n }')" >> "$RESULTS"
        [[ -n ${4:-} ]] || "$HERE/rmtree.sh" "${3:?}/$c"
    done
}

# The rows of workload $2, copied into directories under $3: on all CPUs and
# pinned to one (not in smoke), a cold run for the big files, system calls
# for the tree. $1 labels the rows; $4, if given, limits them to all CPUs:
# "all", or "many" for a million files, which are read before each copy to
# warm the cache instead of copied once by each copier.
copyRows() {
    local label=$1 src=$2 out=$3 cpus c cpusets=(all 1) cache=warm
    if (( SMOKE )) || [[ -n ${4:-} ]]; then cpusets=(all); fi
    if [[ ${4:-} == many ]]; then
        cache=read
    elif (( ! SMOKE )); then
        for c in "${COPIERS[@]}"; do warmUp "$src" "$c" "$out"; done
    fi
    for cpus in "${cpusets[@]}"; do
        rounds timedRun "$label" "$src" "$out" "$cpus" "$cache"
    done
    (( SMOKE )) && return
    if [[ $label == big* ]]; then
        if (sync && echo 3 > /proc/sys/vm/drop_caches) 2>/dev/null; then
            for c in "${COPIERS[@]}"; do timedRun "$label" "$src" "$out" all cold "$c"; done
        else
            NOTES+=("cold run of $label skipped: this machine does not let the page cache be dropped")
        fi
    fi
    [[ $label != tree ]] || countCalls "$label" "$src" "$out"
}

# One re-run by copier $3 over its up-to-date copy of $2 in $WORK/rerun/$3:
# a run of row $1. Access times are not judged: what is up to date is not
# copied again.
rerun() {
    local label=$1 src=$2 c=$3 dst
    dst=$WORK/rerun/$c/$(basename "$src")
    python3 "$HERE/faithful.py" snap "$src" "$WORK/snap"
    python3 "$HERE/faithful.py" snap "$dst" "$WORK/dsnap"
    copyCommand "$c" "$src" "$dst" update
    measure "$label" all warm "$c" "$src" "$dst" --no-atime
}

# Each copier copies a private copy of the tree, then runs again over its
# copy, RUNS times (15 at least) with nothing changed, and RUNS times after 1%
# of the files (every 100th in name order) got a newer modification time.
rerunRows() {
    local src=$WORK/rerun/source/tree c r i stamp touched=()
    mkdir -p "$WORK/rerun/source"
    cp -a --preserve=all "$DATA/tree" "$src"
    for c in "${COPIERS[@]}"; do
        mkdir -p "$WORK/rerun/$c"
        copyCommand "$c" "$src" "$WORK/rerun/$c/tree"
        "${CMD[@]}" >/dev/null 2>&1 || true   # a failing copier shows in its timed runs
    done
    # a run that finds nothing to do takes tens of milliseconds, where noise is large
    local runs=$RUNS
    (( SMOKE || RUNS >= 15 )) || RUNS=15
    rounds rerun "tree re-run, no change" "$src"
    RUNS=$runs
    countCalls "tree re-run, no change" "$src" "$WORK/rerun" update
    mapfile -d '' touched < <(cd "$src" && find . -type f -print0 | LC_ALL=C sort -z |
                               awk 'BEGIN { RS = ORS = "\0" } NR % 100 == 0')
    stamp=$(date +%s)
    for (( r = 0; r < RUNS; r++ )); do
        (cd "$src" && printf '%s\0' "${touched[@]}" | xargs -0 touch -m -d "@$(( stamp + r + 1 ))")
        for (( i = 0; i < ${#COPIERS[@]}; i++ )); do
            rerun "tree re-run, 1% touched" "$src" "${COPIERS[(r + i) % ${#COPIERS[@]}]}"
        done
    done
    rm -rf "$WORK/rerun"
}

# Each copier copies m1nested (untimed), then runs again over its copy, RUNS
# times with nothing changed: where a look per entry is all there is to do,
# spread over the CPUs or not.
m1rerunRows() {
    local src=$DATA/m1nested c
    roomFor "$src" "${#COPIERS[@]}" || return 0
    for c in "${COPIERS[@]}"; do
        mkdir -p "$WORK/rerun/$c"
        copyCommand "$c" "$src" "$WORK/rerun/$c/m1nested"
        "${CMD[@]}" >/dev/null 2>&1 || true   # a failing copier shows in its timed runs
    done
    rounds rerun "m1nested re-run, no change" "$src"
    "$HERE/rmtree.sh" "$WORK/rerun"
}

# The tree copied inside the loop-mounted image of file system $1 (xfs or
# btrfs); for btrfs again pinned to 2, 4 and 8 CPUs (as many as there are),
# where its one metadata tree makes every worker count; for XFS again with
# the loop device's rotational flag cleared, where this machine lets it be.
imageRows() {
    local kind=$1 mnt=$WORK/$1 flag label cpus
    label="tree, ${kind^^} image"
    [[ $kind == btrfs ]] && label="tree, btrfs image"
    mkdir "$mnt"
    if ! mount -o loop "$DATA/$kind.img" "$mnt"; then
        NOTES+=("$kind rows skipped: the image could not be loop-mounted")
        return
    fi
    MOUNTED+=("$mnt")
    copyRows "$label" "$mnt/tree" "$mnt/copies" all
    flag=/sys/block/$(basename "$(findmnt -no SOURCE "$mnt")")/queue/rotational
    if [[ $kind == btrfs ]]; then
        for cpus in 2 4 8; do
            (( cpus < $(nproc) )) || break
            rounds timedRun "$label" "$mnt/tree" "$mnt/copies" "$cpus" warm
        done
    elif [[ $(cat "$flag" 2>/dev/null) == 1 ]] && (echo 0 > "$flag") 2>/dev/null; then
        copyRows "$label, rotational 0" "$mnt/tree" "$mnt/copies" all
    else
        NOTES+=("the row with the loop device's rotational flag cleared is skipped: $flag is not 1 or cannot be written")
    fi
    rm -rf "$mnt/copies"
    fstrim "$mnt" 2>/dev/null || true   # hands the copies' blocks back: the image file stays small
    unmountLast
}

# The tree read from a squashfs image of it (mounted by the kernel where it
# can, else by squashfuse), copied to ext4. The image is made again when the
# tree was rebuilt.
squashfsRows() {
    local image=$DATA/tree.squashfs mnt=$WORK/squashfs/tree
    if [[ ! $image -nt $DATA/tree.stamp ]]; then
        rm -f "$image"
        local status=0
        mksquashfs "$DATA/tree" "$image" -noappend -quiet -no-progress 2> "$WORK/mksquashfs" || status=$?
        # it keeps no POSIX ACLs and says so for each one
        grep -v '^Unrecognised xattr prefix system\.posix_acl' "$WORK/mksquashfs" >&2 || true
        if (( status )); then
            NOTES+=("squashfs row skipped: mksquashfs failed or is missing")
            rm -f "$image"
            return
        fi
    fi
    mkdir -p "$mnt"
    if mount -t squashfs -o loop,ro "$image" "$mnt" 2>/dev/null || squashfuse "$image" "$mnt"; then
        MOUNTED+=("$mnt")
        copyRows "tree, from squashfs" "$mnt" "$WORK" all
        unmountLast
    else
        NOTES+=("squashfs row skipped: the image could not be mounted")
    fi
}

# The tree read through an overlayfs view (the tree as its lower layer, an
# empty upper one), copied to ext4.
overlayRows() {
    local o=$WORK/overlay
    mkdir -p "$o/upper" "$o/work" "$o/tree"
    if mount -t overlay overlay -o "lowerdir=$DATA/tree,upperdir=$o/upper,workdir=$o/work" "$o/tree"; then
        MOUNTED+=("$o/tree")
        copyRows "tree, from overlayfs" "$o/tree" "$WORK" all
        unmountLast
    else
        NOTES+=("overlayfs row skipped: the view could not be mounted")
    fi
    rm -rf "$o"
}

# The top directory of the tree $1 whose entries come nearest a quarter of
# the tree's.
quarterOf() {
    local total
    total=$(find "$1" | wc -l)
    find "$1" -mindepth 1 -maxdepth 1 -type d -print0 | while IFS= read -r -d '' d; do
        printf '%s\t%s\n' "$(( $(find "$d" | wc -l) * 4 - total ))" "$d"
    done | sed 's/^-//' | sort -n | head -n 1 | cut -f2-
}

# One run of row $1 by copier $5: a copy of $2 through the FUSE mount $3 of
# the directory $4, judged there (the check does not pay the delay).
fuseInto() {
    local label=$1 src=$2 mnt=$3 under=$4 c=$5 name
    name=$(basename "$src")
    rm -rf "${under:?}/$c"; mkdir "$under/$c"
    python3 "$HERE/faithful.py" snap "$src" "$WORK/snap"
    copyCommand "$c" "$src" "$mnt/$c/$name"
    measure "$label" all warm "$c" "$src" "$under/$c/$name"
    rm -rf "${under:?}/$c"
}

# One run of row $1 by copier $5: a copy of $2, the FUSE view of $3, to $4,
# judged against $3.
fuseOut() {
    local label=$1 src=$2 real=$3 out=$4/$5 c=$5 name
    name=$(basename "$src")
    "$HERE/rmtree.sh" "${out:?}"; mkdir -p "$out"
    python3 "$HERE/faithful.py" snap "$real" "$WORK/snap"
    copyCommand "$c" "$src" "$out/$name"
    measure "$label" all warm "$c" "$real" "$out/$name"
    "$HERE/rmtree.sh" "${out:?}"
}

# A quarter of the tree (one top directory) into and out of the passthrough,
# which answers every request after $1 microseconds and serves 64 at once: a
# file server on a network. $2 names the delay in the rows.
fuseRows() {
    local delay=$1 name=$2 quarter f=$WORK/fuse
    if [[ ! -x $FUSEDELAY ]]; then
        NOTES+=("FUSE rows ($name) skipped: the passthrough could not be built (libfuse3-dev)")
        return
    fi
    quarter=$(quarterOf "$DATA/tree")
    mkdir -p "$f/under" "$f/mnt" "$f/out"
    if ! "$FUSEDELAY" "$f/under" "$f/mnt" "$delay" 64; then
        NOTES+=("FUSE rows ($name) skipped: the passthrough could not be mounted")
        return
    fi
    MOUNTED+=("$f/mnt")
    readSource "$quarter"
    rounds fuseInto "tree quarter, into FUSE $name" "$quarter" "$f/mnt" "$f/under"
    unmountLast
    "$FUSEDELAY" "$DATA/tree" "$f/mnt" "$delay" 64 || return
    MOUNTED+=("$f/mnt")
    rounds fuseOut "tree quarter, out of FUSE $name" "$f/mnt/$(basename "$quarter")" "$quarter" "$f/out"
    unmountLast
    rm -rf "$f"
}

# The tree copied into a directory of ext4 seen through bindfs, which serves
# requests on many threads; judged on the directory underneath.
bindfsRows() {
    local b=$WORK/bindfs
    if ! command -v bindfs >/dev/null; then
        NOTES+=("bindfs row skipped: bindfs is missing")
        return
    fi
    mkdir -p "$b/under" "$b/mnt"
    if ! bindfs --multithreaded "$b/under" "$b/mnt"; then
        NOTES+=("bindfs row skipped: the directory could not be mounted")
        return
    fi
    MOUNTED+=("$b/mnt")
    readSource "$DATA/tree"
    rounds fuseInto "tree, into bindfs" "$DATA/tree" "$b/mnt" "$b/under"
    unmountLast
    rm -rf "$b"
}

for w in "${WORKLOADS[@]}"; do
    case $w in
        xfs|btrfs) if [[ -n ${HAVE_IMAGE[$w]:-} ]]; then imageRows "$w"; fi ;;
        squashfs) squashfsRows ;;
        overlay) overlayRows ;;
        fuse) fuseRows 200 "200 us" ;;
        fuse2ms) fuseRows 2000 "2 ms" ;;
        bindfs) bindfsRows ;;
        rerun) rerunRows ;;
        m1rerun) m1rerunRows ;;
        m1*) if roomFor "$DATA/$w"; then copyRows "$w" "$DATA/$w" "$WORK" many; fi ;;
        *) copyRows "$w" "$DATA/$w" "$WORK" ;;
    esac
done

commit=$(git -C "$ROOT" describe --always --dirty 2>/dev/null || true)
echo "zelnor: ${ZELNOR#"$ROOT"/}${commit:+ (at $commit)}; $(nproc) CPUs; $(df -PT "$ZBENCH" | awk 'NR == 2 { print $2 }') under ZBENCH; timed runs per row: $RUNS"
echo
python3 "$HERE/table.py" "$RESULTS"
for note in "${NOTES[@]}"; do echo; echo "$note"; done
exit "$FAIL"
