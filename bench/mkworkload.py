#!/usr/bin/env python3
"""Build one benchmark workload in a new directory (mkdata.sh calls it).

    mkworkload.py WORKLOAD DIR [--seed N]

DIR must not exist.  Everything in it follows from the seed alone, so every
build on every machine is the same: the shape (names, sizes, owners, modes,
times, attributes) comes from random.Random(seed).random() only, a sequence
Python keeps the same for an integer seed; the bytes are SHAKE-256 of the seed
and a tag, so they are incompressible.  Each workload is a directory, so every
copier is given it the same way.

  big     big.bin: 1 GiB (0640, 1000:1000, one user.* xattr)
  big256  the same at 256 MiB, for quick checks
  tree    what an archive copy of a system tree meets: 20,000 files of
          0-16 KiB (log-distributed) in 1,000 directories up to 6 deep and
          400 symbolic links (to files, directories, nothing, absolute
          paths).  Files: varied modes (a few set-user-ID and set-group-ID),
          four owners, nanosecond times, ~30% with 1-3 user.* xattrs of
          10-200 bytes, 0.5% with a capability (security.capability), 1%
          with an SELinux-style label (security.selinux), 0.5% with a
          trusted.* xattr, 1% with an access ACL.  Directories: the four
          owners, 5% set-group-ID (2775), 2% sticky (1777), 5% with a user.*
          xattr, 1% with a trusted.* xattr, 1% labelled, 2% with a default
          ACL, 1% with an access ACL.
  sparse  sparse.bin: 2 GiB long, 64 MiB of data in 6 extents, ends in a hole
  mixed   the tree (same seed) plus 4 files of 50-200 MiB at several depths
  links   hard links: bin/ (a file with 32 names beside ordinary files,
          pairs in one directory and across bin/ and sbin/, empty files with
          3 names, a linked file with a capability), snapshots/daily.0-3 (each
          day links the unchanged files of the day before, as a backup set
          does, so most files have 4 names in 4 trees), and shared/ (files
          with a second name in another directory, some with 3-5 names)
  m1nested  a million files of 100 bytes, 1,000 in each of 1,000 directories:
          owner root, mode 0644, nanosecond times
  m1flat  the same million files in one directory, each named DIR+NAME after
          its place in m1nested

The million-file workloads are written by all CPUs, a directory's files per
job; each directory draws from a generator of its own (seeded from the seed
and its number), so the order in which jobs run changes nothing.
"""
import argparse
import hashlib
import math
import os
import random
import sys
from concurrent.futures import ProcessPoolExecutor

MiB = 1 << 20
CHUNK = 4 * MiB

NAME_CHARS = "abcdefghijklmnopqrstuvwxyz0123456789_-"
EXTENSIONS = ["", ".txt", ".c", ".h", ".json", ".png", ".dat", ".md", ".o", ".cfg"]
ODD_CHARS = ["\u00e9", "\u00fc", "\u00df", "\u65e5\u672c", "\u03a9"]
XATTR_NAMES = ["user.bench.alpha", "user.bench.beta", "user.bench.gamma", "user.comment",
               "user.xdg.origin.url", "user.mime_type", "user.checksum.sha1",
               "user.zelnr.BEOS:TYPE"]
FILE_MODES = [(0o644, 70), (0o600, 10), (0o755, 10), (0o640, 5), (0o444, 3),
              (0o4755, 1), (0o2755, 1)]
DIR_MODES = [(0o755, 80), (0o750, 9), (0o700, 4), (0o2775, 5), (0o1777, 2)]
OWNERS = [((0, 0), 60), ((1000, 1000), 30), ((1001, 100), 5), ((65534, 65534), 5)]
LABELS = [b"system_u:object_r:bin_t:s0", b"system_u:object_r:etc_t:s0",
          b"system_u:object_r:var_log_t:s0", b"unconfined_u:object_r:user_home_t:s0"]
# cap_net_bind_service=ep as a capability setter writes it (revision 2)
CAPABILITY = bytes.fromhex("0100000200040000000000000000000000000000")

# POSIX ACL entry tags of the system.posix_acl_* xattr format
ACL_USER_OBJ, ACL_USER, ACL_GROUP_OBJ, ACL_GROUP, ACL_MASK, ACL_OTHER = 1, 2, 4, 8, 16, 32
NO_ID = 0xFFFFFFFF


class Rng:
    """Draws only through random.Random.random(), whose sequence is stable."""

    def __init__(self, seed):
        self.r = random.Random(seed)

    def u(self):
        return self.r.random()

    def chance(self, p):
        return self.r.random() < p

    def randint(self, lo, hi):
        return min(hi, lo + int(self.r.random() * (hi - lo + 1)))

    def pick(self, seq):
        return seq[min(len(seq) - 1, int(self.r.random() * len(seq)))]

    def weighted(self, pairs):
        x = self.r.random() * sum(w for _, w in pairs)
        for value, w in pairs:
            x -= w
            if x < 0:
                return value
        return pairs[-1][0]

    def time_ns(self):
        """A time between 2015 and 2025 with nanoseconds."""
        lo, hi = 45 * 365 * 86400, 55 * 365 * 86400
        return self.randint(lo, hi) * 10**9 + self.randint(0, 10**9 - 1)


def stream(seed, tag, n, index=0):
    return hashlib.shake_256(f"{seed}:{tag}:{index}".encode()).digest(n) if n else b""


def acl(entries):
    """The system.posix_acl_* value of (tag, perm, id) entries."""
    out = (2).to_bytes(4, "little")
    for tag, perm, ident in sorted(entries, key=lambda e: (e[0], e[2])):
        out += tag.to_bytes(2, "little") + perm.to_bytes(2, "little") + ident.to_bytes(4, "little")
    return out


def access_acl(mode, named):
    """An access ACL that keeps the permission bits of mode (its mask is the
    group bits) and gives one named user or group (tag, id) read access."""
    tag, ident = named
    return acl([(ACL_USER_OBJ, mode >> 6 & 7, NO_ID), (tag, 4, ident),
                (ACL_GROUP_OBJ, mode >> 3 & 7, NO_ID), (ACL_MASK, mode >> 3 & 7, NO_ID),
                (ACL_OTHER, mode & 7, NO_ID)])


def default_acl(named):
    tag, ident = named
    return acl([(ACL_USER_OBJ, 7, NO_ID), (tag, 7, ident), (ACL_GROUP_OBJ, 5, NO_ID),
                (ACL_MASK, 7, NO_ID), (ACL_OTHER, 5, NO_ID)])


NAMED = [(ACL_USER, 1000), (ACL_GROUP, 100), (ACL_USER, 1001)]


# ---------------------------------------------------------------- large files
def write_chunk(job):
    path, seed, tag, index, offset, length = job
    fd = os.open(path, os.O_WRONLY)
    try:
        os.pwrite(fd, stream(seed, tag, length, index), offset)
    finally:
        os.close(fd)


def write_large(path, size, seed, tag, extents=None):
    """Makes path size bytes long with data in extents (offset, length), the
    rest a hole; chunk i of an extent is stream(seed, tag@offset, i), written
    by all CPUs."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    try:
        os.ftruncate(fd, size)
    finally:
        os.close(fd)
    jobs = []
    for offset, length in extents or [(0, size)]:
        for pos in range(0, length, CHUNK):
            jobs.append((path, seed, f"{tag}@{offset}", pos // CHUNK, offset + pos,
                         min(CHUNK, length - pos)))
    with ProcessPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        list(pool.map(write_chunk, jobs, chunksize=4))


# ---------------------------------------------------------------- metadata
def set_metadata(path, meta):
    """Gives path its metadata in an order that loses nothing: xattrs, owner,
    mode (giving an owner clears set-ID bits), then what a change of owner or
    mode would undo or alter (a capability, an access ACL), times last."""
    for name, value in meta["xattrs"]:
        os.setxattr(path, name, value, follow_symlinks=False)
    os.chown(path, *meta["owner"], follow_symlinks=False)
    os.chmod(path, meta["mode"])
    for name, value in meta["late"]:
        os.setxattr(path, name, value, follow_symlinks=False)
    os.utime(path, ns=meta["times"], follow_symlinks=False)


def user_xattrs(rng, seed, tag, frac):
    if not rng.chance(frac):
        return []
    pool, out = list(XATTR_NAMES), []
    for _ in range(rng.randint(1, 3)):
        name = pool.pop(min(len(pool) - 1, int(rng.u() * len(pool))))
        out.append((name, stream(seed, f"x:{tag}:{name}", rng.randint(10, 200))))
    return out


def file_metadata(rng, seed, tag, system=False):
    """Owner, mode, times and xattrs of a file; with system, also the rarer
    namespaces a system tree has (labels, trusted.*, capabilities, ACLs)."""
    meta = {"mode": rng.weighted(FILE_MODES), "owner": rng.weighted(OWNERS),
            "times": (rng.time_ns(), rng.time_ns()), "late": [],
            "xattrs": user_xattrs(rng, seed, tag, 0.30 if system else 0.20)}
    if not system:
        return meta
    if rng.chance(0.01):
        meta["xattrs"].append(("security.selinux", rng.pick(LABELS)))
    if rng.chance(0.005):
        meta["xattrs"].append(("trusted.bench.sum", stream(seed, f"t:{tag}", 20)))
    if rng.chance(0.005):
        meta["late"].append(("security.capability", CAPABILITY))
    if rng.chance(0.01) and meta["mode"] & 0o040 and not meta["mode"] & 0o6000:
        meta["late"].append(("system.posix_acl_access", access_acl(meta["mode"], rng.pick(NAMED))))
    return meta


def dir_metadata(rng, seed, tag):
    meta = {"mode": rng.weighted(DIR_MODES), "owner": rng.weighted(OWNERS),
            "times": (rng.time_ns(), rng.time_ns()), "xattrs": [], "late": []}
    if rng.chance(0.05):
        meta["xattrs"].append(("user.bench.dir", stream(seed, f"d:{tag}", rng.randint(10, 100))))
    if rng.chance(0.01):
        meta["xattrs"].append(("trusted.bench.dir", stream(seed, f"td:{tag}", 16)))
    if rng.chance(0.01):
        meta["xattrs"].append(("security.selinux", rng.pick(LABELS)))
    if rng.chance(0.02):
        meta["xattrs"].append(("system.posix_acl_default", default_acl(rng.pick(NAMED))))
    if rng.chance(0.01):
        meta["late"].append(("system.posix_acl_access", access_acl(meta["mode"], rng.pick(NAMED))))
    return meta


def plain_dir(rng):
    return {"mode": 0o755, "owner": (0, 0), "times": (rng.time_ns(), rng.time_ns()),
            "xattrs": [], "late": []}


# ---------------------------------------------------------------- shapes
def make_name(rng, taken):
    while True:
        name = "".join(rng.pick(NAME_CHARS) for _ in range(rng.randint(3, 16)))
        x = rng.u()
        if x < 0.04:
            cut = rng.randint(1, len(name) - 1)
            name = name[:cut] + " " + name[cut:]
        elif x < 0.05:
            name += rng.pick(ODD_CHARS)
        name += rng.pick(EXTENSIONS)
        if name not in taken:
            taken.add(name)
            return name


def small_size(rng, largest=16384):
    if rng.chance(0.02):
        return 0
    return max(1, min(largest, int(round(math.exp(rng.u() * math.log(largest))))))


class Dirs:
    """Directories made under root, with the names each holds; finish() gives
    them their metadata deepest first, once their contents are in place
    (filling a directory moves its times, and a default ACL set before would
    be inherited by what is made in it)."""

    def __init__(self, root, meta):
        os.mkdir(root)
        self.root, self.order = root, [""]
        self.depth, self.names, self.meta = {"": 0}, {"": set()}, {"": meta}

    def add(self, parent, meta, rng=None, name=None):
        """Makes a directory in parent, named name or a new random name."""
        if name is None:
            name = make_name(rng, self.names[parent])
        self.names[parent].add(name)
        rel = os.path.join(parent, name)
        os.mkdir(self.path(rel))
        self.order.append(rel)
        self.depth[rel], self.names[rel], self.meta[rel] = self.depth[parent] + 1, set(), meta
        return rel

    def grow(self, rng, count, depth_limit, meta_of, top=""):
        """Adds count directories, each in a random one of top and those added
        below it that is less than depth_limit deep; returns them."""
        pool = [top]
        for _ in range(count):
            while True:
                parent = rng.pick(pool)
                if self.depth[parent] < depth_limit:
                    break
            rel = self.add(parent, None, rng)
            self.meta[rel] = meta_of(rel)
            pool.append(rel)
        return pool[1:]

    def new_name(self, rng, rel_dir):
        return os.path.join(rel_dir, make_name(rng, self.names[rel_dir]))

    def path(self, rel):
        return os.path.join(self.root, rel) if rel else self.root

    def finish(self):
        for rel in reversed(self.order):
            set_metadata(self.path(rel), self.meta[rel])


def write_file(path, data, meta):
    with open(path, "xb") as f:
        f.write(data)
    set_metadata(path, meta)


# ---------------------------------------------------------------- workloads
def mk_big(root, seed, size=1 << 30, tag="big"):
    os.mkdir(root)
    path = os.path.join(root, "big.bin")
    write_large(path, size, seed, tag)
    set_metadata(path, {"mode": 0o640, "owner": (1000, 1000), "late": [],
                        "xattrs": [("user.bench.origin", stream(seed, f"x:{tag}", 64))],
                        "times": (1_600_000_000_123_456_789, 1_650_000_000_987_654_321)})
    os.utime(root, ns=(1_600_000_000_000_000_001, 1_650_000_000_000_000_001))


def mk_sparse(root, seed):
    rng = Rng(seed ^ 0x5AA5)
    os.mkdir(root)
    size, lengths = 2 << 30, [16, 8, 12, 4, 16, 8]     # MiB of data, 64 in all
    slot = size // len(lengths)
    extents = [(0, lengths[0] * MiB)]                   # data at the very start
    for i, n in enumerate(lengths[1:], 1):              # 1 MiB aligned in slot i, tail a hole
        room = (slot - n * MiB - 64 * MiB) // MiB
        extents.append((i * slot + rng.randint(0, room) * MiB, n * MiB))
    path = os.path.join(root, "sparse.bin")
    write_large(path, size, seed, "sparse", extents)
    set_metadata(path, {"mode": 0o644, "owner": (0, 0), "late": [],
                        "xattrs": [("user.bench.origin", stream(seed, "x:sparse", 32))],
                        "times": (1_600_000_000_000_000_000, 1_660_000_000_111_111_111)})
    os.utime(root, ns=(1_600_000_000_000_000_002, 1_660_000_000_000_000_002))
    print("mkworkload: sparse extents (offset MiB, length MiB):",
          ", ".join(f"({o // MiB}, {n // MiB})" for o, n in extents))


def build_tree(root, seed, large=()):
    """The tree workload; large: (directory index, name, size) of big files."""
    shape, fmeta, dmeta = Rng(seed), Rng(seed ^ 0xF11E), Rng(seed ^ 0xD1)
    dirs = Dirs(root, plain_dir(dmeta))
    dirs.grow(shape, 999, 6, lambda rel: dir_metadata(dmeta, seed, rel))
    files = []
    for _ in range(20000):
        rel = dirs.new_name(shape, shape.pick(dirs.order))
        write_file(dirs.path(rel), stream(seed, f"f:{rel}", small_size(shape)),
                   file_metadata(fmeta, seed, rel, system=True))
        files.append(rel)
    lrng = Rng(seed ^ 0xB16)
    for index, name, size in large:
        parent = dirs.order[min(index, len(dirs.order) - 1)]
        dirs.names[parent].add(name)
        rel = os.path.join(parent, name)
        write_large(dirs.path(rel), size, seed, f"L:{rel}")
        set_metadata(dirs.path(rel), {
            "mode": 0o644, "owner": (0, 0) if index % 2 == 0 else (1000, 1000), "late": [],
            "xattrs": [("user.bench.large", stream(seed, f"x:{rel}", 48))],
            "times": (lrng.time_ns(), lrng.time_ns())})
    make_symlinks(dirs, shape, files, 400)
    dirs.finish()


def mk_mixed(root, seed):
    rng = Rng(seed ^ 0xA11)
    large = [(index, f"large-{i + 1}.bin", rng.randint(50, 200) * MiB + rng.randint(1, 4095))
             for i, index in enumerate([0, 3, 40, 400])]   # odd byte counts, several depths
    build_tree(root, seed, large)


def make_symlinks(dirs, rng, files, count):
    subdirs = dirs.order[1:]
    for _ in range(count):
        here = rng.pick(dirs.order)
        kind = rng.u()
        if kind < 0.60:
            target = os.path.relpath(rng.pick(files), here or ".")
        elif kind < 0.75:
            target = os.path.relpath(rng.pick(subdirs), here or ".")
        elif kind < 0.90:
            target = "../" * rng.randint(0, 2) + "missing-" + make_name(rng, set())
        elif kind < 0.95:
            target = "/etc/hostname"
        else:
            target = "/nonexistent/dir with space/" + make_name(rng, set())
        path = dirs.path(dirs.new_name(rng, here))
        os.symlink(target, path)
        os.utime(path, ns=(rng.time_ns(), rng.time_ns()), follow_symlinks=False)


class Names:
    """Makes files in the directories of dirs, and further names of them."""

    def __init__(self, dirs, rng, seed):
        self.dirs, self.rng, self.seed = dirs, rng, seed

    def file(self, rel_dir, size=None, **meta):
        rel = self.dirs.new_name(self.rng, rel_dir)
        size = small_size(self.rng) if size is None else size
        write_file(self.dirs.path(rel), stream(self.seed, f"f:{rel}", size),
                   dict(file_metadata(self.rng, self.seed, rel), **meta))
        return rel

    def link(self, existing, rel_dir, name=None):
        if name is None:
            rel = self.dirs.new_name(self.rng, rel_dir)
        else:
            rel = os.path.join(rel_dir, name)
            self.dirs.names[rel_dir].add(name)
        os.link(self.dirs.path(existing), self.dirs.path(rel))
        return rel


def mk_links(root, seed):
    rng = Rng(seed ^ 0x11AE)
    dirs = Dirs(root, plain_dir(rng))
    names = Names(dirs, rng, seed)
    fill_bin(dirs, names, rng)
    fill_snapshots(dirs, names, rng)
    fill_shared(dirs, names, rng)
    dirs.finish()


def fill_bin(dirs, names, rng):
    """Like bin/ and sbin/ of a system: mostly single files, one program
    under 32 names, pairs in one directory and across the two, empty files
    with 3 names, a file with a capability and 2 names."""
    bin_dir, sbin = (dirs.add("", plain_dir(rng), name=n) for n in ("bin", "sbin"))
    for _ in range(60):
        names.file(bin_dir)
    program = names.file(bin_dir, size=12000, mode=0o755, owner=(0, 0))
    for _ in range(29):
        names.link(program, bin_dir)
    for _ in range(2):
        names.link(program, sbin)
    for _ in range(8):
        names.link(names.file(bin_dir), bin_dir)
    for _ in range(3):
        names.link(names.file(sbin), bin_dir)
    for _ in range(2):
        empty = names.file(sbin, size=0)
        names.link(empty, sbin)
        names.link(empty, bin_dir)
    capable = names.file(sbin, mode=0o755, owner=(0, 0), late=[("security.capability", CAPABILITY)])
    names.link(capable, bin_dir)


def fill_snapshots(dirs, names, rng):
    """Four days of a backup set, each a tree of 40 directories: a day holds
    the files of the day before as further names of them, but for the 8% that
    changed (a file of its own under the old name) and the 2% that went; 12
    files are new each day."""
    top = dirs.add("", plain_dir(rng), name="snapshots")
    first = dirs.add(top, plain_dir(rng), name="daily.0")
    layout = [first] + dirs.grow(rng, 39, 6, lambda rel: plain_dir(rng), first)
    files = [names.file(rng.pick(layout)) for _ in range(600)]
    for day in range(1, 4):
        mapped = {first: dirs.add(top, plain_dir(rng), name=f"daily.{day}")}
        for rel in layout[1:]:
            mapped[rel] = dirs.add(mapped[os.path.dirname(rel)], plain_dir(rng),
                                   name=os.path.basename(rel))
        kept = []
        for rel in files:
            x = rng.u()
            if x < 0.02:
                continue
            here, name = mapped[os.path.dirname(rel)], os.path.basename(rel)
            if x < 0.10:
                dirs.names[here].add(name)
                rel_new = os.path.join(here, name)
                write_file(dirs.path(rel_new), stream(names.seed, f"f:{rel_new}", small_size(rng)),
                           file_metadata(rng, names.seed, rel_new))
                kept.append(rel_new)
            else:
                kept.append(names.link(rel, here, name))
        kept += [names.file(mapped[rng.pick(layout)]) for _ in range(12)]
        layout = [mapped[rel] for rel in layout]
        first, files = layout[0], kept


def fill_shared(dirs, names, rng):
    """A tree of 30 directories whose files have further names elsewhere in
    it: 15% a second name in another directory, 4% 3-5 names, in any."""
    top = dirs.add("", plain_dir(rng), name="shared")
    place = [top] + dirs.grow(rng, 29, 6, lambda rel: plain_dir(rng), top)
    for _ in range(800):
        rel = names.file(rng.pick(place))
        x = rng.u()
        if x < 0.15:
            names.link(rel, rng.pick([p for p in place if p != os.path.dirname(rel)]))
        elif x < 0.19:
            for _ in range(rng.randint(2, 4)):
                names.link(rel, rng.pick(place))


# ---------------------------------------------------------------- a million files
M1_DIRS, M1_FILES, M1_SIZE = 1000, 1000, 100


def sub_seed(seed, tag, index):
    """An integer seed of its own for part index of a workload."""
    return int.from_bytes(hashlib.shake_256(f"{seed}:{tag}:{index}".encode()).digest(8), "big")


def m1_dir_names(seed):
    rng, taken = Rng(sub_seed(seed, "m1", "dirs")), set()
    return [make_name(rng, taken) for _ in range(M1_DIRS)]


def write_m1_dir(job):
    """Writes the files of directory index of m1nested: into root/dir_name, or,
    flat, into root itself as dir_name+NAME."""
    root, seed, index, dir_name, flat = job
    rng, taken = Rng(sub_seed(seed, "m1", index)), set()
    if not flat:
        os.mkdir(os.path.join(root, dir_name))
    dfd = os.open(root if flat else os.path.join(root, dir_name), os.O_RDONLY | os.O_DIRECTORY)
    try:
        for _ in range(M1_FILES):
            name = make_name(rng, taken)
            times = (rng.time_ns(), rng.time_ns())
            fd = os.open(f"{dir_name}+{name}" if flat else name,
                         os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644, dir_fd=dfd)
            try:
                data = stream(seed, f"f:{dir_name}/{name}", M1_SIZE)
                if os.write(fd, data) != len(data):
                    raise OSError(f"short write to {name}")
                os.utime(fd, ns=times)
            finally:
                os.close(fd)
        dir_times = (rng.time_ns(), rng.time_ns())
        if not flat:
            os.utime(dfd, ns=dir_times)
    finally:
        os.close(dfd)


def mk_million(root, seed, flat):
    os.mkdir(root)
    jobs = [(root, seed, i, name, flat) for i, name in enumerate(m1_dir_names(seed))]
    with ProcessPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        list(pool.map(write_m1_dir, jobs, chunksize=4))
    rng = Rng(sub_seed(seed, "m1", "root"))
    os.utime(root, ns=(rng.time_ns(), rng.time_ns()))


WORKLOADS = {
    "big": mk_big,
    "big256": lambda root, seed: mk_big(root, seed, 256 * MiB, "big256"),
    "tree": build_tree,
    "sparse": mk_sparse,
    "mixed": mk_mixed,
    "links": mk_links,
    "m1nested": lambda root, seed: mk_million(root, seed, flat=False),
    "m1flat": lambda root, seed: mk_million(root, seed, flat=True),
}


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("workload", choices=list(WORKLOADS))
    parser.add_argument("dir")
    parser.add_argument("--seed", type=int, default=20251222)
    args = parser.parse_args()
    if os.path.lexists(args.dir):
        sys.exit(f"mkworkload: {args.dir} exists")
    os.umask(0o022)
    WORKLOADS[args.workload](args.dir, args.seed)


if __name__ == "__main__":
    main()
