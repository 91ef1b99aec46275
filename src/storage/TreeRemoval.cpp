#include "storage/TreeRemoval.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

#include "storage/Fd.h"
#include "storage/NodeId.h"

namespace zelnor {

namespace {

struct DirCloser {
  void operator()(DIR* dir) const { (void)closedir(dir); }  // read-only: nothing to lose
};

constexpr unsigned kStatMask = STATX_TYPE | STATX_MODE | STATX_UID | STATX_MNT_ID;

// The status of name in the directory open as dirFd, or of that directory itself for "", never
// through a link; 0 or -errno.
int statusOf(int dirFd, const char* name, struct statx* status) {
  int flags = AT_SYMLINK_NOFOLLOW | (*name ? 0 : AT_EMPTY_PATH);
  return statx(dirFd, name, flags, kStatMask, status) < 0 ? -errno : 0;
}

// The mount a node belongs to: its mount ID, which tells a bind mount of the same file system
// too; its device only where the kernel reports no mount ID.
uint64_t mountOf(const struct statx& status) {
  if (status.stx_mask & STATX_MNT_ID) return status.stx_mnt_id;
  return NodeId::Of(status).device;
}

// Whether this process may remove other users' entries from a sticky directory, as the owner of
// any file may.
bool actsAsAnyOwner() {
  static const bool may = [] {
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0) return geteuid() == 0;
    return (data[CAP_TO_INDEX(CAP_FOWNER)].effective & CAP_TO_MASK(CAP_FOWNER)) != 0;
  }();
  return may;
}

constexpr uint64_t kUnchangeable = STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;

// 0 when this process may remove entries from the directory open as fd, else the -errno that
// removing one would meet.
int mayRemoveFrom(int fd, const struct statx& directory) {
  if (directory.stx_attributes & kUnchangeable) return -EPERM;
  return faccessat(fd, ".", W_OK | X_OK, AT_EACCESS) < 0 ? -errno : 0;
}

// 0 when this process may remove the entry from that directory, else the -errno it would meet.
int mayRemove(const struct statx& directory, const struct statx& entry) {
  if (entry.stx_attributes & kUnchangeable) return -EPERM;
  uid_t self = geteuid();
  if ((directory.stx_mode & S_ISVTX) && entry.stx_uid != self && directory.stx_uid != self &&
      !actsAsAnyOwner())
    return -EPERM;
  return 0;
}

// Looks through the open directory (of status self) and everything below it for what
// would stop its removal halfway: an entry this process may not remove, a mount point, a
// directory that cannot be read. 0, or the -errno of the first such thing.
int checkBelow(Fd directory, const struct statx& self, uint64_t mount) {
  int fd = directory.Get();
  if (int result = mayRemoveFrom(fd, self); result != 0) return result;
  std::unique_ptr<DIR, DirCloser> dir(fdopendir(fd));
  if (!dir) return -errno;
  directory.Release();  // the DIR owns it now
  errno = 0;
  while (struct ::dirent* entry = readdir(dir.get())) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    struct statx status;
    if (int result = statusOf(fd, entry->d_name, &status); result != 0) return result;
    if (mountOf(status) != mount) return -EXDEV;  // a file can be mounted on too
    if (int result = mayRemove(self, status); result != 0) return result;
    if (S_ISDIR(status.stx_mode)) {
      Fd sub(openat(fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub.Valid()) return -errno;
      if (int result = checkBelow(std::move(sub), status, mount); result != 0) return result;
    }
    errno = 0;
  }
  return errno != 0 ? -errno : 0;
}

int removeBelow(Fd directory, uint64_t mount);

// Removes one entry of the directory open as dirFd: a non-directory by unlinking it, a directory
// of the same mount with its tree.
int removeEntry(int dirFd, const char* name, uint64_t mount) {
  if (unlinkat(dirFd, name, 0) == 0) return 0;
  if (errno != EISDIR && errno != EPERM) return -errno;
  Fd sub(openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!sub.Valid()) return -errno;
  struct statx status;
  if (int result = statusOf(sub.Get(), "", &status); result != 0) return result;
  if (mountOf(status) != mount) return -EXDEV;
  int result = removeBelow(std::move(sub), mount);
  if (unlinkat(dirFd, name, AT_REMOVEDIR) < 0 && result == 0) result = -errno;
  return result;
}

int removeBelow(Fd directory, uint64_t mount) {
  int fd = directory.Get();
  std::unique_ptr<DIR, DirCloser> dir(fdopendir(fd));
  if (!dir) return -errno;
  directory.Release();  // the DIR owns it now
  int result = 0;
  errno = 0;
  while (struct ::dirent* entry = readdir(dir.get())) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    int removed = removeEntry(fd, entry->d_name, mount);
    if (result == 0) result = removed;
    errno = 0;
  }
  if (errno != 0 && result == 0) result = -errno;
  return result;
}

// Opens the directory name for reading, never through a link, with its status.
Fd openDirectory(int dirFd, const char* name, struct statx* status, int* error) {
  Fd directory(openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  *error = directory.Valid() ? statusOf(directory.Get(), "", status) : -errno;
  return directory;
}

}  // namespace

int removeTree(int dirFd, const char* name) {
  struct statx parent, top;
  if (int result = statusOf(dirFd, "", &parent); result != 0) return result;
  int error;
  Fd checked = openDirectory(dirFd, name, &top, &error);
  if (error != 0) return error;
  uint64_t mount = mountOf(parent);
  // A tree that is a mount point itself is another file system's, or another mount's, root.
  if (mountOf(top) != mount) return -EXDEV;
  if (int result = mayRemoveFrom(dirFd, parent); result != 0) return result;
  if (int result = mayRemove(parent, top); result != 0) return result;
  if (int result = checkBelow(std::move(checked), top, mount); result != 0) return result;
  Fd removed = openDirectory(dirFd, name, &top, &error);
  if (error != 0) return error;
  if (mountOf(top) != mount) return -EXDEV;  // mounted on meanwhile
  if (int result = removeBelow(std::move(removed), mount); result != 0) return result;
  return unlinkat(dirFd, name, AT_REMOVEDIR) < 0 ? -errno : 0;
}

}  // namespace zelnor
