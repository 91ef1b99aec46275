#!/usr/bin/env python3
"""Tell what a copy of a tree lost, compared with its source or another copy.

    faithful.py snap SRC SNAPFILE
    faithful.py check [-v] [--no-atime] SNAPFILE SRC DST
    faithful.py compare [-v] REFERENCE COPY
    faithful.py rewritten SNAPFILE DST

`snap` records the metadata of every entry under SRC (type, owner, group,
mode, times, every extended attribute, size, allocated blocks, inode) without
reading any file or link, so no access time moves.  Take it just before the
copy: the copy should carry the times the source had when the copier started,
and reading the source (by the copier or by this check) may move them.

`check` compares DST with that record, and the file contents with SRC itself,
and prints one line: "ok", or "lost: " followed by what differs and in how many
entries, e.g. "lost: dir owner (380), xattr security (310)".  What the copy has
and the source has not follows "added: ".  --no-atime leaves access times out
(a re-run over an existing copy does not rewrite what is up to date).  The
status is 0 whatever the verdict.

`compare` judges COPY against REFERENCE, two copies of one source (say one by
zelnor -a and one by cp -a --preserve=all) with the same line, on everything
but access times and allocation; the status is 0 when they agree, else 1.

`rewritten` prints how many entries of DST, by kind, were made or changed
(another inode or another ctime) since SNAPFILE was taken of DST: "0", or
e.g. "200 files, 150 dirs".

What is judged, for every entry: its type; owner, group and all 12 mode bits;
modification time (and access time in `check`), to the nanosecond; every
extended attribute of every namespace byte for byte (user.*: "xattrs", POSIX
ACLs: "access ACL", "default ACL", others: "xattr NAMESPACE"); the bytes of a
file; a symbolic link's text; a device's number; holes (`check`: a copy of a
sparse file must not allocate more); and which names share an inode
("hardlinks": each name that lost or gained a link to another counts).
The metadata kinds of directories and symbolic links are prefixed "dir " and
"symlink ".  The reserved creation-time attribute a copier may add
(user.zelnor.crtime) is not counted.  -v prints one example path per kind to
standard error.

A tree of many entries is recorded and judged by all CPUs, in batches of
names; the verdict and the examples are those of one process.
"""
import gc
import multiprocessing
import os
import pickle
import stat
import sys
from concurrent.futures import ProcessPoolExecutor

CHUNK = 1 << 20
RESERVED = {"user.zelnor.crtime"}
# XFS lists each ACL twice: as the system.* xattr and as its own on-disk form
ACL_KINDS = {"system.posix_acl_access": "access ACL", "system.posix_acl_default": "default ACL",
             "trusted.SGI_ACL_FILE": "access ACL", "trusted.SGI_ACL_DEFAULT": "default ACL"}
PREFIX = {stat.S_IFDIR: "dir ", stat.S_IFLNK: "symlink "}
BATCH = 1000          # names a worker records or judges at a time
PARALLEL_MIN = 20000  # fewer names than this are quicker in one process


def run_batches(fn, jobs, names):
    """fn of each job, in order: by all CPUs when the jobs hold many names.
    The workers are forked, so fn sees what this process holds; freezing the
    collector first keeps them from touching (and so copying) every object."""
    if names < PARALLEL_MIN or (os.cpu_count() or 1) < 2:
        return [fn(job) for job in jobs]
    gc.freeze()
    with ProcessPoolExecutor(max_workers=os.cpu_count(),
                             mp_context=multiprocessing.get_context("fork")) as pool:
        return list(pool.map(fn, jobs, chunksize=4))


def open_quietly(path, flags):
    """Opens path without moving its access time where the kernel lets this
    process (its owner, or root): a snapshot that read the destination would
    otherwise give a re-run access times to carry over."""
    try:
        return os.open(path, flags | os.O_NOATIME)
    except PermissionError:
        return os.open(path, flags)


def xattrs(path):
    try:
        names = os.listxattr(path, follow_symlinks=False)
    except OSError:
        return {}
    out = {}
    for name in names:
        if name in RESERVED:
            continue
        try:
            out[name] = os.getxattr(path, name, follow_symlinks=False)
        except OSError:
            out[name] = None
    return out


def record(path):
    st = os.lstat(path)
    return {
        "type": stat.S_IFMT(st.st_mode), "mode": stat.S_IMODE(st.st_mode),
        "uid": st.st_uid, "gid": st.st_gid, "atime": st.st_atime_ns, "mtime": st.st_mtime_ns,
        "ctime": st.st_ctime_ns, "dev": st.st_dev, "ino": st.st_ino, "nlink": st.st_nlink,
        "rdev": st.st_rdev, "size": st.st_size, "blocks": st.st_blocks, "xattrs": xattrs(path),
    }


def record_batch(job):
    """Records of the names of a job of walk(), with their relative paths."""
    root, rel, names = job
    return [(sub, record(os.path.join(root, sub))) for sub in (os.path.join(rel, n) for n in names)]


def walk(root):
    """Records of root and everything below it, keyed by relative path, one
    depth at a time.  Each directory is recorded before it is read, so reading
    it moves no time that was recorded."""
    recs = {"": record(root)}
    level = [""] if recs[""]["type"] == stat.S_IFDIR else []
    while level:
        jobs, names = [], 0
        for rel in level:
            fd = open_quietly(os.path.join(root, rel), os.O_RDONLY | os.O_DIRECTORY)
            try:
                with os.scandir(fd) as it:
                    entries = [e.name for e in it]
            finally:
                os.close(fd)
            names += len(entries)
            jobs += [(root, rel, entries[i:i + BATCH]) for i in range(0, len(entries), BATCH)]
        level = []
        for batch in run_batches(record_batch, jobs, names):
            for sub, r in batch:
                recs[sub] = r
                if r["type"] == stat.S_IFDIR:
                    level.append(sub)
    return recs


# ---------------------------------------------------------------- contents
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


BUF_A, BUF_B = bytearray(CHUNK), bytearray(CHUNK)


def same_chunk(fa, fb, pos, n):
    """Reads into buffers made once: comparing two bytearrays of the same
    length is a plain memory compare."""
    a, b = (BUF_A, BUF_B) if n == CHUNK else (bytearray(n), bytearray(n))
    return os.preadv(fa, [a], pos) == os.preadv(fb, [b], pos) == n and a == b


def same_content(path_a, path_b, size):
    """Compares the bytes where either file holds data; elsewhere both read
    as zeros.  A small file is read whole, holes and all: one read of each
    tells both bytes and length."""
    fa = open_quietly(path_a, os.O_RDONLY | os.O_NOFOLLOW)
    try:
        fb = open_quietly(path_b, os.O_RDONLY | os.O_NOFOLLOW)
        try:
            if size < CHUNK:
                a = os.pread(fa, size + 1, 0)
                return len(a) == size and os.pread(fb, size + 1, 0) == a
            if os.fstat(fb).st_size != size:
                return False
            for start, end in merged(data_ranges(fa, size), data_ranges(fb, size)):
                for pos in range(start, end, CHUNK):
                    if not same_chunk(fa, fb, pos, min(CHUNK, end - pos)):
                        return False
            return True
        finally:
            os.close(fb)
    finally:
        os.close(fa)


# ---------------------------------------------------------------- one entry
def xattr_kind(name):
    if name in ACL_KINDS:
        return ACL_KINDS[name]
    return "xattrs" if name.startswith("user.") else "xattr " + name.split(".")[0]


def xattr_differences(ref, copy):
    lost = {xattr_kind(n) for n, v in ref.items() if n not in copy or copy[n] != v}
    added = {xattr_kind(n) for n in copy if n not in ref}
    return lost, added


def time_loss(name, a, b):
    if a == b:
        return []
    return [name + " ns" if a // 10**9 == b // 10**9 else name]


class Judge:
    """Compares entries of a copy (under copy_root) with those of a
    reference (under ref_root, whose records may be a snapshot)."""

    def __init__(self, ref_root, copy_root, atime=True, holes=True):
        self.ref_root, self.copy_root, self.atime, self.holes = ref_root, copy_root, atime, holes

    def entry(self, rel, r, c):
        """The kinds the copy c of entry r lost, and the kinds it added."""
        if c["type"] != r["type"]:
            return {"type"}, set()
        lost = set()
        if c["uid"] != r["uid"]:
            lost.add("owner")
        if c["gid"] != r["gid"]:
            lost.add("group")
        if c["mode"] != r["mode"]:
            lost.add("mode")
        lost.update(time_loss("mtime", r["mtime"], c["mtime"]))
        if self.atime:
            lost.update(time_loss("atime", r["atime"], c["atime"]))
        xlost, added = xattr_differences(r["xattrs"], c["xattrs"])
        lost |= xlost
        prefix = PREFIX.get(r["type"], "")
        lost = {prefix + k for k in lost} | set(self.node(rel, r, c))
        return lost, {prefix + k for k in added}

    def node(self, rel, r, c):
        """What differs in what the node holds: bytes, link text, device."""
        # The root itself is named without a trailing slash, which would follow a link.
        ref = os.path.join(self.ref_root, rel) if rel else self.ref_root
        copy = os.path.join(self.copy_root, rel) if rel else self.copy_root
        if r["type"] == stat.S_IFLNK:
            return ["link text"] if os.readlink(ref) != os.readlink(copy) else []
        if r["type"] in (stat.S_IFCHR, stat.S_IFBLK):
            return ["device"] if r["rdev"] != c["rdev"] else []
        if r["type"] != stat.S_IFREG:
            return []
        out = [] if same_content(ref, copy, r["size"]) else ["content"]
        if self.holes and r["blocks"] * 512 < r["size"] and c["blocks"] > r["blocks"]:
            out.append("holes")
        return out


def link_groups(recs):
    """The names of each inode that has more than one name among recs."""
    groups = {}
    for rel, r in recs.items():
        if r["type"] != stat.S_IFDIR and r["nlink"] > 1:
            groups.setdefault((r["dev"], r["ino"]), []).append(rel)
    return [names for names in groups.values() if len(names) > 1]


def split_links(recs, other):
    """How many names of the inodes shared in recs lost their link in other
    (per inode, the number of inodes its names have there, less one), and
    one of them."""
    n, example = 0, ""
    for names in link_groups(recs):
        there = {(other[rel]["dev"], other[rel]["ino"]): rel for rel in names
                 if rel in other and other[rel]["type"] == recs[rel]["type"]}
        if len(there) > 1:
            n += len(there) - 1
            example = example or sorted(there.values())[-1]
    return n, example


class Tally:
    def __init__(self):
        self.counts, self.examples = {}, {}

    def note(self, kind, rel, n=1):
        if n:
            self.counts[kind] = self.counts.get(kind, 0) + n
            self.examples.setdefault(kind, rel or ".")

    def add(self, other):
        """Adds the tally of the entries after these."""
        for kind, n in other.counts.items():
            self.note(kind, other.examples[kind], n)

    def verdict(self):
        parts = []
        for sign, word in (("-", "lost"), ("+", "added")):
            kinds = sorted(k for k in self.counts if k[0] == sign)
            if kinds:
                parts.append(word + ": " + ", ".join(f"{k[1:]} ({self.counts[k]})" for k in kinds))
        return "; ".join(parts) or "ok"

    def show_examples(self):
        for kind in sorted(self.counts):
            word = "lost" if kind[0] == "-" else "added"
            print(f"faithful: {word} {kind[1:]}: e.g. {self.examples[kind]}", file=sys.stderr)


# What the workers of judge() compare: set before they are forked.
JUDGED = None


def judge_batch(rels):
    """The tally of the entries rels of JUDGED."""
    ref, copy, judge_entry = JUDGED
    tally = Tally()
    for rel in rels:
        if rel not in copy:
            tally.note("-entries", rel)
            continue
        lost, added = judge_entry.entry(rel, ref[rel], copy[rel])
        for kind in lost:
            tally.note("-" + kind, rel)
        for kind in added:
            tally.note("+" + kind, rel)
    return tally


def judge(ref, copy, judge_entry):
    """The tally of copy's records against ref's."""
    global JUDGED
    JUDGED = ref, copy, judge_entry
    rels = list(ref)
    tally = Tally()
    for part in run_batches(judge_batch, [rels[i:i + BATCH] for i in range(0, len(rels), BATCH)],
                            len(rels)):
        tally.add(part)
    for rel in copy:
        if rel not in ref:
            tally.note("+entries", rel)
    n, example = split_links(ref, copy)
    tally.note("-hardlinks", example, n)
    n, example = split_links(copy, ref)
    tally.note("+hardlinks", example, n)
    return tally


def report(tally, verbose):
    print(tally.verdict())
    if verbose:
        tally.show_examples()
    return tally.verdict() == "ok"


def check(snap, src, dst, verbose, atime):
    with open(snap, "rb") as f:
        before = pickle.load(f)
    if not os.path.lexists(dst):
        print("lost: everything (no copy)")
        return
    report(judge(before, walk(dst), Judge(src, dst, atime=atime)), verbose)


def compare(ref, copy, verbose):
    return report(judge(walk(ref), walk(copy), Judge(ref, copy, atime=False, holes=False)), verbose)


KIND_WORDS = {stat.S_IFREG: "files", stat.S_IFDIR: "dirs", stat.S_IFLNK: "symlinks"}


def rewritten(snap, dst):
    with open(snap, "rb") as f:
        before = pickle.load(f)
    counts = {}
    for rel, r in walk(dst).items():
        b = before.get(rel)
        if b is None or (b["ino"], b["ctime"]) != (r["ino"], r["ctime"]):
            word = KIND_WORDS.get(r["type"], "others")
            counts[word] = counts.get(word, 0) + 1
    print(", ".join(f"{n} {word}" for word, n in sorted(counts.items())) or "0")


def main():
    args = sys.argv[1:]
    flags = {a for a in args if a.startswith("-")}
    args = [a for a in args if not a.startswith("-")]
    verbose = "-v" in flags
    if not flags <= {"-v", "--no-atime"}:
        args = []
    if len(args) == 3 and args[0] == "snap":
        with open(args[2], "wb") as f:
            pickle.dump(walk(args[1]), f)
        return 0
    if len(args) == 4 and args[0] == "check":
        check(args[1], args[2], args[3], verbose, "--no-atime" not in flags)
        return 0
    if len(args) == 3 and args[0] == "compare":
        return 0 if compare(args[1], args[2], verbose) else 1
    if len(args) == 3 and args[0] == "rewritten":
        rewritten(args[1], args[2])
        return 0
    print(__doc__.strip(), file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
