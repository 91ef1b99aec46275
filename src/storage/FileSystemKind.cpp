#include "storage/FileSystemKind.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/vfs.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "storage/Fd.h"

namespace zelnor {

namespace {

// FUSE covers its block-device variant too (ntfs-3g and the like, a local daemon's requests).
constexpr std::array<unsigned long, 10> kServed = {
    FUSE_SUPER_MAGIC, NFS_SUPER_MAGIC,  SMB_SUPER_MAGIC, CIFS_SUPER_MAGIC, SMB2_SUPER_MAGIC,
    V9FS_MAGIC,       CEPH_SUPER_MAGIC, AFS_SUPER_MAGIC, AFS_FS_MAGIC,     CODA_SUPER_MAGIC,
};

// The first form of XFS's geometry, which its kernel keeps answering unchanged; copied here so
// that the build needs no XFS headers.
struct XfsGeometryV1 {
  uint32_t blockSize, realTimeExtentSize, groupBlocks, groups;
  uint32_t logBlocks, sectorSize, inodeSize, inodePercent;
  uint64_t dataBlocks, realTimeBlocks, realTimeExtents, logStart;
  unsigned char uuid[16];
  uint32_t stripeUnit, stripeWidth;
  int32_t version;
  uint32_t flags, logSectorSize, realTimeSectorSize, directoryBlockSize;
};
static_assert(sizeof(XfsGeometryV1) == 112);
constexpr unsigned long kXfsGeometryV1 = _IOR('X', 100, XfsGeometryV1);

}  // namespace

FileSystemKind kindOf(unsigned long type) {
  if (std::ranges::find(kServed, type) != kServed.end()) return FileSystemKind::kWaitsForServer;
  if (type == BTRFS_SUPER_MAGIC) return FileSystemKind::kOneTree;
  if (type == XFS_SUPER_MAGIC) return FileSystemKind::kLockedGroups;
  return FileSystemKind::kProcessorBound;
}

FileSystemKind kindOf(const char* path) {
  struct statfs st;
  if (statfs(path, &st) != 0) return FileSystemKind::kProcessorBound;
  return kindOf(static_cast<unsigned long>(st.f_type));
}

// The question goes to the directory opened, and only once it says it is XFS: another file
// system could take the request's number for one of its own.
int allocationGroupsOf(const char* path) {
  Fd dir(open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct statfs st;
  if (!dir.Valid() || fstatfs(dir.Get(), &st) != 0 || st.f_type != XFS_SUPER_MAGIC) return 0;
  XfsGeometryV1 geometry{};
  if (ioctl(dir.Get(), kXfsGeometryV1, &geometry) != 0) return 0;
  return static_cast<int>(geometry.groups);
}

}  // namespace zelnor
