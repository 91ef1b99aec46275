#include "storage/FileSystemKind.h"

#include <linux/magic.h>
#include <sys/vfs.h>

#include <algorithm>
#include <array>

namespace zelnor {

namespace {

// FUSE covers its block-device variant too (ntfs-3g and the like, a local daemon's requests).
constexpr std::array<unsigned long, 10> kServed = {
    FUSE_SUPER_MAGIC, NFS_SUPER_MAGIC,  SMB_SUPER_MAGIC, CIFS_SUPER_MAGIC, SMB2_SUPER_MAGIC,
    V9FS_MAGIC,       CEPH_SUPER_MAGIC, AFS_SUPER_MAGIC, AFS_FS_MAGIC,     CODA_SUPER_MAGIC,
};

}  // namespace

FileSystemKind kindOf(unsigned long type) {
  if (std::ranges::find(kServed, type) != kServed.end()) return FileSystemKind::kWaitsForServer;
  if (type == BTRFS_SUPER_MAGIC) return FileSystemKind::kOneTree;
  return FileSystemKind::kProcessorBound;
}

FileSystemKind kindOf(const char* path) {
  struct statfs st;
  if (statfs(path, &st) != 0) return FileSystemKind::kProcessorBound;
  return kindOf(static_cast<unsigned long>(st.f_type));
}

}  // namespace zelnor
