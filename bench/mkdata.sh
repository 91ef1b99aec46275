#!/usr/bin/env bash
# Builds the benchmark's workloads under $ZBENCH/workloads (see mkworkload.py
# for what each holds). A workload is rebuilt only when its seed or its
# generator changed, so every build of one seed is the same.
#
#   bench/mkdata.sh [-f] [WORKLOAD...]
#
#   WORKLOAD  big big256 tree sparse mixed links xfs btrfs m1nested m1flat
#             (default: big tree sparse mixed links xfs)
#   -f        rebuild even when up to date
#   ZBENCH    scratch root (default /tmp/zbench)
#   SEED      the seed of every choice and every byte (default 20251222)
#
# xfs is the tree workload (the same seed) inside xfs.img, a 2 GiB sparse
# image file formatted XFS: it needs mkfs.xfs (package xfsprogs) and a free
# loop device while it is built; run.sh mounts it for its runs. btrfs is the
# same in btrfs.img, 4 GiB formatted btrfs with mkfs's defaults (package
# btrfs-progs).
#
# Disk (allocated) and time to build on 15 CPUs: big 1 GiB 2.1 s, big256
# 256 MiB 0.8 s, tree 122 MiB 3.8 s, sparse 64 MiB (2 GiB apparent) 0.4 s,
# mixed 520 MiB 4.6 s, links 10 MiB 0.5 s, xfs 185 MiB 5 s, m1nested
# 3.9 GiB and a million inodes 8 s, m1flat 3.9 GiB and a million inodes 41 s.
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ZBENCH=${ZBENCH:-/tmp/zbench}
SEED=${SEED:-20251222}
DATA=$ZBENCH/workloads
FORCE=0
declare -A NEED_MIB=([big]=1100 [big256]=300 [tree]=150 [sparse]=100 [mixed]=700 [links]=20 [xfs]=200 [btrfs]=250
                     [m1nested]=4200 [m1flat]=4200)
# inodes, where a workload needs more than a filesystem is sure to have free
declare -A NEED_INODES=([m1nested]=1001100 [m1flat]=1000100)

die() { echo "mkdata: $*" >&2; exit 1; }

if [[ ${1:-} == -f ]]; then FORCE=1; shift; fi
WORKLOADS=("$@")
(( ${#WORKLOADS[@]} )) || WORKLOADS=(big tree sparse mixed links xfs)
for w in "${WORKLOADS[@]}"; do
    [[ -n ${NEED_MIB[$w]:-} ]] || { echo "mkdata: unknown workload $w" >&2; exit 2; }
done
command -v python3 >/dev/null || die "python3 is needed"
(( EUID == 0 )) || die "run as root: the workloads have files of several owners and trusted.* xattrs"
mkdir -p "$DATA"

STAMP="seed=$SEED generator=$(sha256sum "$HERE/mkworkload.py" | cut -c1-16)"
upToDate() { (( ! FORCE )) && [[ -f $DATA/$1.stamp && $(< "$DATA/$1.stamp") == "$STAMP" ]]; }

# Checks that the workloads still to build fit in the free space and inodes
# (a filesystem that makes inodes as it needs them says it has none).
need=0 inodes=0
for w in "${WORKLOADS[@]}"; do
    upToDate "$w" && continue
    need=$(( need + NEED_MIB[$w] )) inodes=$(( inodes + ${NEED_INODES[$w]:-0} ))
done
free=$(( $(df -Pk "$DATA" | awk 'NR == 2 { print $4 }') / 1024 ))
(( free >= need )) || die "only $free MiB free under $ZBENCH, the workloads to build need $need MiB"
read -r total ifree < <(df -Pi "$DATA" | awk 'NR == 2 { print $2, $4 }')
(( total == 0 || ifree >= inodes )) || die "only $ifree inodes free under $ZBENCH, the workloads to build need $inodes"

# Builds the tree workload inside a new image $2 of file system $1 (xfs or
# btrfs).
buildImage() {
    local kind=$1 image=$2 mnt
    command -v "mkfs.$kind" >/dev/null || die "mkfs.$kind is needed for the $kind workload"
    if [[ $kind == xfs ]]; then
        truncate -s 2G "$image"
        mkfs.xfs -q "$image"
    else
        truncate -s 4G "$image"
        mkfs.btrfs -q "$image" >/dev/null
    fi
    mnt=$(mktemp -d "$DATA/mnt.XXXXXX")
    mount -o loop "$image" "$mnt" || { rmdir "$mnt"; die "cannot loop-mount $image"; }
    python3 "$HERE/mkworkload.py" tree "$mnt/tree" --seed "$SEED" || { umount "$mnt"; rmdir "$mnt"; exit 1; }
    umount "$mnt"
    rmdir "$mnt"
}

# Prints what workload $1 holds, in directory $2.
describe() {
    local w=$1 dir=$2
    printf 'mkdata: %-6s built in %4.1f s: %d files (%d with more than one name), %d directories, %d symlinks, apparent %s MiB, allocated %s MiB\n' \
        "$w" "$3" "$(find "$dir" -type f | wc -l)" "$(find "$dir" -type f -links +1 | wc -l)" \
        "$(find "$dir" -type d | wc -l)" "$(find "$dir" -type l | wc -l)" \
        "$(du -s --block-size=1M --apparent-size "$dir" | cut -f1)" "$(du -s --block-size=1M "$dir" | cut -f1)"
}

for w in "${WORKLOADS[@]}"; do
    if upToDate "$w"; then
        echo "mkdata: $w is up to date ($DATA/$w)"
        continue
    fi
    "$HERE/rmtree.sh" "${DATA:?}/$w" "$DATA/$w.img" "$DATA/$w.stamp"
    t0=${EPOCHREALTIME/[.,]/}
    if [[ $w == xfs || $w == btrfs ]]; then
        buildImage "$w" "$DATA/$w.img"
        seconds=$(( ${EPOCHREALTIME/[.,]/} - t0 ))
        printf 'mkdata: %-6s built in %d.%d s: the tree workload in %s, allocated %s MiB\n' "$w" \
            "$(( seconds / 1000000 ))" "$(( seconds / 100000 % 10 ))" "$DATA/$w.img" \
            "$(du -s --block-size=1M "$DATA/$w.img" | cut -f1)"
    else
        python3 "$HERE/mkworkload.py" "$w" "$DATA/$w" --seed "$SEED"
        seconds=$(( ${EPOCHREALTIME/[.,]/} - t0 ))
        describe "$w" "$DATA/$w" "$(( seconds / 1000000 )).$(( seconds / 100000 % 10 ))"
    fi
    echo "$STAMP" > "$DATA/$w.stamp"
done
