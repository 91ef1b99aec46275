#!/usr/bin/env bash
# Removes the trees given, with all CPUs: what is not a directory in batches
# of names, then the directories left empty. On a filesystem mounted with
# discard, each freed block is discarded as its file goes, and one rm takes
# minutes over a million files; many at once keep the device busy.
#
#   bench/rmtree.sh DIR...
#
# Nothing is followed: a symbolic link is removed, never what it names, and
# no other filesystem is entered.
set -euo pipefail

for dir; do
    [[ -e $dir || -L $dir ]] || continue
    if [[ -d $dir && ! -L $dir ]]; then
        find "$dir" -xdev ! -type d -print0 | xargs -0 -r -n 1000 -P "$(nproc)" rm -f --
    fi
    rm -rf --one-file-system -- "$dir"
done
