// The step in which a file system keeps the times of its nodes, as its type tells: FAT keeps
// 2 s, exFAT 10 ms, NTFS 100 ns, whether a kernel driver or a FUSE one mounts it. The type is the
// one the mount table gives the device, a FUSE file system's being the subtype it names itself
// by ("fuse.fusefat"); a driver that names no subtype tells nothing this way.
#pragma once

#include <sys/types.h>

#include <string>

namespace zelnor {

inline constexpr long kNanosecond = 1;
inline constexpr long kSecond = 1000000000;

// The step, in nanoseconds, of the file system mounted from the device numbered device, as the
// mount table at mountinfo (in the form of /proc/self/mountinfo) tells; kNanosecond for any
// other type, a device the table does not list, or a table that cannot be read.
long timeStepOfType(const std::string& mountinfo, dev_t device);

// The same from this process's mount table, read once per device.
long keptTimeStep(dev_t device);

}  // namespace zelnor
