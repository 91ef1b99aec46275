#include "storage/CaseFolding.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "storage/TempRegistry.h"

namespace zelnor {

namespace {

// A temporary name in lower case, as the copy's own temporaries are named; false when no random
// bytes can be had for it.
bool makeProbeName(char (&name)[tempRegistry::kNameSize]) {
  unsigned char random[10];
  if (getrandom(random, sizeof random, 0) != sizeof random) return false;
  std::strcpy(name, ".zelnor-");
  for (size_t i = 0; i < sizeof random; ++i) name[8 + i] = static_cast<char>('a' + random[i] % 26);
  name[18] = '\0';
  return true;
}

// Makes a probe file in the directory and looks it up in upper case; false when it cannot be
// made (nothing can be copied into the directory then anyway). A signal meanwhile removes it.
bool probeFolds(int dirFd, bool* folds) {
  char name[tempRegistry::kNameSize] = {};
  if (!makeProbeName(name)) return false;
  int slot = tempRegistry::record(dirFd, name);
  int fd = openat(dirFd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    tempRegistry::forget(slot);
    return false;
  }
  tempRegistry::made(slot);  // a signal from now on removes it at once
  (void)close(fd);           // nothing was written to it
  char upper[tempRegistry::kNameSize];
  for (size_t i = 0; i < sizeof name; ++i)
    upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[i])));
  struct stat st;
  *folds = fstatat(dirFd, upper, &st, AT_SYMLINK_NOFOLLOW) == 0;
  (void)unlinkat(dirFd, name, 0);  // made a moment ago; a failure leaves only an empty file
  tempRegistry::forget(slot);
  return true;
}

// What the probe found, per FUSE file system.
bool fuseFolds(int dirFd) {
  struct stat directory;
  if (fstat(dirFd, &directory) != 0) return false;
  static std::mutex mutex;
  static std::unordered_map<dev_t, bool> learned;
  std::lock_guard lock(mutex);
  if (auto known = learned.find(directory.st_dev); known != learned.end()) return known->second;
  bool folds = false;
  if (probeFolds(dirFd, &folds)) learned.emplace(directory.st_dev, folds);
  return folds;
}

// Whether the kernel folds names on the file system type named, as /sys/fs/TYPE/features says;
// true where that cannot be read.
bool kernelFolds(const char* features, const char* casefold) {
  return access(casefold, F_OK) == 0 || access(features, F_OK) != 0;
}

}  // namespace

CaseFolding caseFoldingOf(int dirFd) {
  struct statfs fs;
  if (fstatfs(dirFd, &fs) != 0) return CaseFolding::kMarked;  // the directory's flag tells
  if (fs.f_type == MSDOS_SUPER_MAGIC || fs.f_type == EXFAT_SUPER_MAGIC) return CaseFolding::kAll;
  if (fs.f_type == FUSE_SUPER_MAGIC) return CaseFolding::kProbed;
  // Only these mark directories that fold (tmpfs since Linux 6.13, mounted to), and only where
  // the kernel can fold their names: a file system with folding directories cannot be mounted by
  // one that cannot.
  static const bool ext4 = kernelFolds("/sys/fs/ext4/features", "/sys/fs/ext4/features/casefold");
  static const bool f2fs = kernelFolds("/sys/fs/f2fs/features", "/sys/fs/f2fs/features/casefold");
  static const bool tmpfs =
      kernelFolds("/sys/fs/tmpfs/features", "/sys/fs/tmpfs/features/casefold");
  if ((fs.f_type == EXT4_SUPER_MAGIC && ext4) || (fs.f_type == F2FS_SUPER_MAGIC && f2fs) ||
      (fs.f_type == TMPFS_MAGIC && tmpfs))
    return CaseFolding::kMarked;
  return CaseFolding::kNone;
}

bool foldsCase(int dirFd, CaseFolding kind) {
  switch (kind) {
    case CaseFolding::kNone:
      return false;
    case CaseFolding::kAll:
      return true;
    case CaseFolding::kProbed:
      return fuseFolds(dirFd);
    case CaseFolding::kMarked:
      break;
  }
  // The kernel reads and writes an int, whatever the request's declared size says.
  int flags = 0;
  return ioctl(dirFd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_CASEFOLD_FL) != 0;
}

bool foldsCase(int dirFd) { return foldsCase(dirFd, caseFoldingOf(dirFd)); }

}  // namespace zelnor
