/* A FUSE passthrough that answers every request after a set delay, with up to a set number of
 * requests served at once: a stand-in for a file server on a network, for the benchmark's
 * latency rows.
 *
 *   fusedelay DIRECTORY MOUNTPOINT MICROSECONDS THREADS
 *
 * Mounts DIRECTORY at MOUNTPOINT and goes into the background; `umount MOUNTPOINT` ends it.
 * Every request that reaches the file system's code waits MICROSECONDS first (a thread that
 * waits serves nothing else), THREADS requests at most are served at once. Entries come with
 * their attributes in the listing (as a network file system's listing brings them), inode
 * numbers are the directory's own, POSIX ACLs and every xattr namespace pass through, and nodes
 * are made as root makes them: the copier sets owners and modes after.
 *
 * Built by bench/run.sh: cc -O2 fusedelay.c $(pkg-config --cflags --libs fuse3)
 */
#define FUSE_USE_VERSION 312
#define _GNU_SOURCE

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

static long delayNs;
static unsigned threads;

/* Every operation first waits the delay a request takes on its way to the server and back. */
static void travel(void) {
    struct timespec t = {delayNs / 1000000000, delayNs % 1000000000};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

/* Paths are relative to the served directory, the process's working directory. */
static const char *rel(const char *path) { return path[1] ? path + 1 : "."; }

static int result(int r) { return r < 0 ? -errno : r; }

static void *init(struct fuse_conn_info *conn, struct fuse_config *cfg) {
    cfg->use_ino = 1;
    cfg->hard_remove = 1;
    if (conn->capable & FUSE_CAP_POSIX_ACL) conn->want |= FUSE_CAP_POSIX_ACL;
    if (conn->capable & FUSE_CAP_READDIRPLUS) conn->want |= FUSE_CAP_READDIRPLUS;
    conn->want &= ~FUSE_CAP_READDIRPLUS_AUTO;
    /* read-ahead and other requests the kernel sends without waiting: as many as are served */
    conn->max_background = threads;
    conn->congestion_threshold = threads * 3 / 4;
    return NULL;
}

static int getattrOp(const char *path, struct stat *st, struct fuse_file_info *fi) {
    travel();
    if (fi) return result(fstat((int)fi->fh, st));
    return result(fstatat(AT_FDCWD, rel(path), st, AT_SYMLINK_NOFOLLOW));
}

static int readlinkOp(const char *path, char *buf, size_t size) {
    travel();
    ssize_t n = readlink(rel(path), buf, size - 1);
    if (n < 0) return -errno;
    buf[n] = '\0';
    return 0;
}

static int mknodOp(const char *path, mode_t mode, dev_t rdev) {
    travel();
    return result(mknod(rel(path), mode & ~fuse_get_context()->umask, rdev));
}

static int mkdirOp(const char *path, mode_t mode) {
    travel();
    return result(mkdir(rel(path), mode & ~fuse_get_context()->umask));
}

static int unlinkOp(const char *path) {
    travel();
    return result(unlink(rel(path)));
}

static int rmdirOp(const char *path) {
    travel();
    return result(rmdir(rel(path)));
}

static int symlinkOp(const char *target, const char *path) {
    travel();
    return result(symlink(target, rel(path)));
}

static int renameOp(const char *from, const char *to, unsigned int flags) {
    travel();
    return result(renameat2(AT_FDCWD, rel(from), AT_FDCWD, rel(to), flags));
}

static int linkOp(const char *from, const char *to) {
    travel();
    return result(link(rel(from), rel(to)));
}

static int chmodOp(const char *path, mode_t mode, struct fuse_file_info *fi) {
    travel();
    if (fi) return result(fchmod((int)fi->fh, mode));
    return result(chmod(rel(path), mode));
}

static int chownOp(const char *path, uid_t uid, gid_t gid, struct fuse_file_info *fi) {
    travel();
    if (fi) return result(fchown((int)fi->fh, uid, gid));
    return result(lchown(rel(path), uid, gid));
}

static int truncateOp(const char *path, off_t size, struct fuse_file_info *fi) {
    travel();
    if (fi) return result(ftruncate((int)fi->fh, size));
    return result(truncate(rel(path), size));
}

static int utimensOp(const char *path, const struct timespec tv[2], struct fuse_file_info *fi) {
    travel();
    if (fi) return result(futimens((int)fi->fh, tv));
    return result(utimensat(AT_FDCWD, rel(path), tv, AT_SYMLINK_NOFOLLOW));
}

static int openOp(const char *path, struct fuse_file_info *fi) {
    travel();
    int fd = open(rel(path), fi->flags);
    if (fd < 0) return -errno;
    fi->fh = (uint64_t)fd;
    return 0;
}

static int createOp(const char *path, mode_t mode, struct fuse_file_info *fi) {
    travel();
    int fd = open(rel(path), fi->flags | O_CREAT, mode & ~fuse_get_context()->umask);
    if (fd < 0) return -errno;
    fi->fh = (uint64_t)fd;
    return 0;
}

static int readOp(const char *path, char *buf, size_t size, off_t off,
                  struct fuse_file_info *fi) {
    (void)path;
    travel();
    return result((int)pread((int)fi->fh, buf, size, off));
}

static int writeOp(const char *path, const char *buf, size_t size, off_t off,
                   struct fuse_file_info *fi) {
    (void)path;
    travel();
    return result((int)pwrite((int)fi->fh, buf, size, off));
}

static int statfsOp(const char *path, struct statvfs *st) {
    travel();
    return result(statvfs(rel(path), st));
}

static int flushOp(const char *path, struct fuse_file_info *fi) {
    (void)path;
    (void)fi;
    travel();
    return 0;
}

static int releaseOp(const char *path, struct fuse_file_info *fi) {
    (void)path;
    travel();
    close((int)fi->fh);
    return 0;
}

static int fsyncOp(const char *path, int datasync, struct fuse_file_info *fi) {
    (void)path;
    travel();
    return result(datasync ? fdatasync((int)fi->fh) : fsync((int)fi->fh));
}

static int setxattrOp(const char *path, const char *name, const char *value, size_t size,
                      int flags) {
    travel();
    return result(lsetxattr(rel(path), name, value, size, flags));
}

static int getxattrOp(const char *path, const char *name, char *value, size_t size) {
    travel();
    return result((int)lgetxattr(rel(path), name, value, size));
}

static int listxattrOp(const char *path, char *list, size_t size) {
    travel();
    return result((int)llistxattr(rel(path), list, size));
}

static int removexattrOp(const char *path, const char *name) {
    travel();
    return result(lremovexattr(rel(path), name));
}

static int opendirOp(const char *path, struct fuse_file_info *fi) {
    travel();
    DIR *dir = opendir(rel(path));
    if (!dir) return -errno;
    fi->fh = (uint64_t)(uintptr_t)dir;
    return 0;
}

/* The whole listing in one answer, each entry with its attributes when the kernel asks. */
static int readdirOp(const char *path, void *buf, fuse_fill_dir_t fill, off_t off,
                     struct fuse_file_info *fi, enum fuse_readdir_flags flags) {
    (void)path;
    (void)off;
    travel();
    DIR *dir = (DIR *)(uintptr_t)fi->fh;
    rewinddir(dir);
    for (;;) {
        errno = 0;
        struct dirent *entry = readdir(dir);
        if (!entry) return -errno;
        struct stat st;
        memset(&st, 0, sizeof st);
        enum fuse_fill_dir_flags fillFlags = 0;
        if ((flags & FUSE_READDIR_PLUS) &&
            fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            fillFlags = FUSE_FILL_DIR_PLUS;
        } else {
            st.st_ino = entry->d_ino;
            st.st_mode = (mode_t)DTTOIF(entry->d_type);
        }
        if (fill(buf, entry->d_name, &st, 0, fillFlags)) return 0;
    }
}

static int releasedirOp(const char *path, struct fuse_file_info *fi) {
    (void)path;
    travel();
    closedir((DIR *)(uintptr_t)fi->fh);
    return 0;
}

static off_t lseekOp(const char *path, off_t off, int whence, struct fuse_file_info *fi) {
    (void)path;
    travel();
    off_t at = lseek((int)fi->fh, off, whence);
    return at < 0 ? -errno : at;
}

static const struct fuse_operations operations = {
    .init = init,
    .getattr = getattrOp,
    .readlink = readlinkOp,
    .mknod = mknodOp,
    .mkdir = mkdirOp,
    .unlink = unlinkOp,
    .rmdir = rmdirOp,
    .symlink = symlinkOp,
    .rename = renameOp,
    .link = linkOp,
    .chmod = chmodOp,
    .chown = chownOp,
    .truncate = truncateOp,
    .utimens = utimensOp,
    .open = openOp,
    .create = createOp,
    .read = readOp,
    .write = writeOp,
    .statfs = statfsOp,
    .flush = flushOp,
    .release = releaseOp,
    .fsync = fsyncOp,
    .setxattr = setxattrOp,
    .getxattr = getxattrOp,
    .listxattr = listxattrOp,
    .removexattr = removexattrOp,
    .opendir = opendirOp,
    .readdir = readdirOp,
    .releasedir = releasedirOp,
    .lseek = lseekOp,
};

int main(int argc, char *argv[]) {
    if (argc != 5 || atol(argv[3]) < 0 || atoi(argv[4]) < 1) {
        fprintf(stderr, "usage: fusedelay DIRECTORY MOUNTPOINT MICROSECONDS THREADS\n");
        return 2;
    }
    /* daemonizing moves to /: the served directory is entered after, by its full path */
    char *directory = realpath(argv[1], NULL);
    const char *mountpoint = argv[2];
    if (!directory) {
        perror(argv[1]);
        return 1;
    }
    delayNs = atol(argv[3]) * 1000;
    threads = (unsigned)atoi(argv[4]);
    /* the modes asked for are masked by the caller's umask, not this process's */
    umask(0);
    struct fuse_args args = FUSE_ARGS_INIT(0, NULL);
    if (fuse_opt_add_arg(&args, argv[0]) || fuse_opt_add_arg(&args, "-o") ||
        fuse_opt_add_arg(&args, "default_permissions,fsname=fusedelay"))
        return 1;
    struct fuse *fuse = fuse_new(&args, &operations, sizeof operations, NULL);
    if (!fuse) return 1;
    if (fuse_mount(fuse, mountpoint) != 0) return 1;
    if (fuse_daemonize(0) != 0 || chdir(directory) != 0) {
        fuse_unmount(fuse);
        return 1;
    }
    if (fuse_set_signal_handlers(fuse_get_session(fuse)) != 0) return 1;
    struct fuse_loop_config *loop = fuse_loop_cfg_create();
    if (!loop) return 1;
    fuse_loop_cfg_set_max_threads(loop, threads);
    fuse_loop_cfg_set_idle_threads(loop, threads);
    int status = fuse_loop_mt(fuse, loop);
    fuse_loop_cfg_destroy(loop);
    fuse_remove_signal_handlers(fuse_get_session(fuse));
    fuse_unmount(fuse);
    fuse_destroy(fuse);
    fuse_opt_free_args(&args);
    free(directory);
    return status ? 1 : 0;
}
