#!/usr/bin/env python3
"""Tell what a copy of a tree lost, compared with its source.

    faithful.py snap SRC SNAPFILE
    faithful.py check [-v] SNAPFILE SRC DST

`snap` records the metadata of every entry under SRC (type, owner, mode,
times, extended attributes, size, allocated blocks) without reading any file
or link, so no access time moves.  Take it just before the copy: the copy
should carry the times the source had when the copier started, and reading
the source (by the copier or by this check) may move its access times.

`check` compares DST with that record, and the file contents with SRC itself,
and prints one line: "ok", or "lost: " followed by what differs and in how many
entries, e.g. "lost: atime (21400), xattrs (6012)".  Things the copy has and the
source has not are listed as "added: ...".  The reserved creation-time
attribute a copier may add (user.zelnor.crtime) is not counted.  -v prints one
example path per kind of difference to standard error.
"""
import os
import pickle
import stat
import sys

CHUNK = 1 << 20
RESERVED = {"user.zelnor.crtime"}


def xattrs(path):
    try:
        names = os.listxattr(path, follow_symlinks=False)
    except OSError:
        return {}
    out = {}
    for name in names:
        try:
            out[name] = os.getxattr(path, name, follow_symlinks=False)
        except OSError:
            out[name] = None
    return out


def record(path):
    st = os.lstat(path)
    rec = {
        "type": stat.S_IFMT(st.st_mode), "mode": stat.S_IMODE(st.st_mode),
        "uid": st.st_uid, "gid": st.st_gid, "atime": st.st_atime_ns, "mtime": st.st_mtime_ns,
        "size": st.st_size, "blocks": st.st_blocks, "xattrs": xattrs(path),
    }
    return rec


def walk(root):
    """Records of root and everything below it, keyed by relative path.  Each
    directory is recorded before it is read, so reading it moves no time that
    was recorded."""
    recs = {"": record(root)}
    pending = [""]
    while pending:
        rel = pending.pop()
        with os.scandir(os.path.join(root, rel)) as it:
            names = [e.name for e in it]
        for name in names:
            sub = os.path.join(rel, name)
            recs[sub] = record(os.path.join(root, sub))
            if recs[sub]["type"] == stat.S_IFDIR:
                pending.append(sub)
    return recs


def data_ranges(fd, size):
    ranges, pos = [], 0
    while pos < size:
        try:
            start = os.lseek(fd, pos, os.SEEK_DATA)
        except OSError:          # ENXIO: only a hole is left
            break
        end = os.lseek(fd, start, os.SEEK_HOLE)
        ranges.append((start, end))
        pos = end
    return ranges


def merged(a, b):
    out = []
    for start, end in sorted(a + b):
        if out and start <= out[-1][1]:
            out[-1] = (out[-1][0], max(out[-1][1], end))
        else:
            out.append((start, end))
    return out


BUF_SRC, BUF_DST = bytearray(CHUNK), bytearray(CHUNK)


def same_chunk(fs, fd, pos, n):
    """Reads into buffers made once: comparing two bytearrays of the same
    length is a plain memory compare."""
    a, b = (BUF_SRC, BUF_DST) if n == CHUNK else (bytearray(n), bytearray(n))
    return os.preadv(fs, [a], pos) == os.preadv(fd, [b], pos) == n and a == b


def same_content(src, dst, size):
    """Compares the bytes where either file holds data; elsewhere both read
    as zeros."""
    fs = os.open(src, os.O_RDONLY | os.O_NOFOLLOW)
    try:
        fd = os.open(dst, os.O_RDONLY | os.O_NOFOLLOW)
        try:
            if os.fstat(fd).st_size != size:
                return False
            for start, end in merged(data_ranges(fs, size), data_ranges(fd, size)):
                for pos in range(start, end, CHUNK):
                    if not same_chunk(fs, fd, pos, min(CHUNK, end - pos)):
                        return False
            return True
        finally:
            os.close(fd)
    finally:
        os.close(fs)


def link_differs(src, dst, rel):
    """True when the copied link's text differs (read only now: reading a
    link moves its access time)."""
    return os.readlink(os.path.join(dst, rel)) != os.readlink(os.path.join(src, rel))


def time_loss(name, a, b):
    if a == b:
        return []
    return [name + " ns" if a // 10**9 == b // 10**9 else name]


def xattr_losses(sx, dx):
    losses = []
    for name, value in sx.items():
        if dx.get(name) != value:
            losses.append("xattrs" if name.startswith("user.") else "xattr " + name.split(".")[0])
    added = [n for n in dx if n not in sx and n not in RESERVED]
    return sorted(set(losses)), added


def compare(rel, s, d, src, dst):
    """What the copy d of entry s lost, and whether it has something added."""
    if d["type"] != s["type"]:
        return ["type"], False
    lost = []
    for key in ("uid", "gid"):
        if d[key] != s[key]:
            lost.append("owner")
    if d["mode"] != s["mode"]:
        lost.append("mode")
    lost += time_loss("mtime", s["mtime"], d["mtime"])
    lost += time_loss("atime", s["atime"], d["atime"])
    xlost, added = xattr_losses(s["xattrs"], d["xattrs"])
    lost += xlost
    if s["type"] == stat.S_IFLNK and link_differs(src, dst, rel):
        lost.append("link text")
    if s["type"] == stat.S_IFREG:
        if not same_content(os.path.join(src, rel), os.path.join(dst, rel), s["size"]):
            lost.append("content")
        if s["blocks"] * 512 < s["size"] and d["blocks"] > s["blocks"]:
            lost.append("holes")
    return sorted(set(lost)), bool(added)


def check(snap, src, dst, verbose):
    with open(snap, "rb") as f:
        before = pickle.load(f)
    if not os.path.lexists(dst):
        print("lost: everything (no copy)")
        return
    after = walk(dst)
    counts, examples = {}, {}

    def note(kind, rel):
        counts[kind] = counts.get(kind, 0) + 1
        examples.setdefault(kind, rel or ".")

    for rel, s in before.items():
        if rel not in after:
            note("entries", rel)
            continue
        lost, added = compare(rel, s, after[rel], src, dst)
        for kind in lost:
            note(kind, rel)
        if added:
            note("+xattrs", rel)
    for rel in after:
        if rel not in before:
            note("+entries", rel)

    lost = [k for k in sorted(counts) if not k.startswith("+")]
    added = [k for k in sorted(counts) if k.startswith("+")]
    parts = []
    if lost:
        parts.append("lost: " + ", ".join(f"{k} ({counts[k]})" for k in lost))
    if added:
        parts.append("added: " + ", ".join(f"{k[1:]} ({counts[k]})" for k in added))
    print("; ".join(parts) or "ok")
    if verbose:
        for kind in lost + added:
            print(f"faithful: {kind}: e.g. {examples[kind]}", file=sys.stderr)


def main():
    args = sys.argv[1:]
    if len(args) == 3 and args[0] == "snap":
        with open(args[2], "wb") as f:
            pickle.dump(walk(args[1]), f)
        return 0
    verbose = "-v" in args
    args = [a for a in args if a != "-v"]
    if len(args) == 4 and args[0] == "check":
        check(args[1], args[2], args[3], verbose)
        return 0
    print(__doc__.strip(), file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
