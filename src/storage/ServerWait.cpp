#include "storage/ServerWait.h"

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

bool waitsForServer(unsigned long type) {
  return std::ranges::find(kServed, type) != kServed.end();
}

bool waitsForServer(const char* path) {
  struct statfs st;
  return statfs(path, &st) == 0 && waitsForServer(static_cast<unsigned long>(st.f_type));
}

}  // namespace zelnor
