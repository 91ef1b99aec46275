// Whether the data of a file system lies on disks that rotate, as sysfs tells. A device is seen
// through to what holds its data: a partition to its disk, a loop device to the file it reads and
// writes (and so to that file's device), a device-mapper or md device to the devices under it. A
// disk's own word (queue/rotational) is taken from a physical disk only, and not from a virtio
// disk, which says it rotates unless the host tells it otherwise. A device that cannot be seen
// through (a network or FUSE file system, which has no block device; nbd, zram and the other
// virtual devices) is taken as not rotating.
#pragma once

#include <sys/types.h>

#include <string>

namespace zelnor {

// Whether what holds the data of the block device numbered device rotates, as the sysfs tree
// mounted at sysfs (normally "/sys") tells; false for a device the tree does not list.
bool rotates(const std::string& sysfs, dev_t device);

}  // namespace zelnor
