#include "storage/TreeRemoval.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "storage/Fd.h"

namespace zelnor {

namespace {

struct DirCloser {
  void operator()(DIR* dir) const { (void)closedir(dir); }  // read-only: nothing to lose
};

int removeBelow(Fd directory, dev_t device);

// Removes one entry of the directory open as dirFd: a non-directory by unlinking it, a directory
// on the same device with its tree.
int removeEntry(int dirFd, const char* name, dev_t device) {
  if (unlinkat(dirFd, name, 0) == 0) return 0;
  if (errno != EISDIR && errno != EPERM) return -errno;
  Fd sub(openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!sub.Valid()) return -errno;
  struct stat st;
  if (fstat(sub.Get(), &st) < 0) return -errno;
  if (st.st_dev != device) return -EXDEV;
  int result = removeBelow(std::move(sub), device);
  if (unlinkat(dirFd, name, AT_REMOVEDIR) < 0 && result == 0) result = -errno;
  return result;
}

int removeBelow(Fd directory, dev_t device) {
  int fd = directory.Get();
  std::unique_ptr<DIR, DirCloser> dir(fdopendir(fd));
  if (!dir) return -errno;
  directory.Release();  // the DIR owns it now
  int result = 0;
  errno = 0;
  while (struct ::dirent* entry = readdir(dir.get())) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    int removed = removeEntry(fd, entry->d_name, device);
    if (result == 0) result = removed;
    errno = 0;
  }
  if (errno != 0 && result == 0) result = -errno;
  return result;
}

}  // namespace

int removeTree(int dirFd, const char* name) {
  Fd top(openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!top.Valid()) return -errno;
  struct stat st;
  if (fstat(top.Get(), &st) < 0) return -errno;
  int result = removeBelow(std::move(top), st.st_dev);
  if (result != 0) return result;
  return unlinkat(dirFd, name, AT_REMOVEDIR) < 0 ? -errno : 0;
}

}  // namespace zelnor
