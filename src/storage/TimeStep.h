// The step in which a file system keeps the times of its nodes, as its type tells: FAT keeps
// 2 s, exFAT 10 ms, NTFS 100 ns, whether a kernel driver or a FUSE one mounts it. The type is the
// one the mount table gives the device, a FUSE file system's being the subtype it names itself
// by ("fuse.fusefat"); a driver that names no subtype tells nothing this way.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <string>

namespace zelnor {

inline constexpr long kNanosecond = 1;
inline constexpr long kSecond = 1000000000;

// Whether two times a statx read are one, to the nanosecond.
inline bool sameTime(const struct statx_timestamp& a, const struct statx_timestamp& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The step, in nanoseconds, of the file system mounted from the device numbered device, as the
// mount table at mountinfo (in the form of /proc/self/mountinfo) tells; kNanosecond for any
// other type, a device the table does not list, or a table that cannot be read.
long timeStepOfType(const std::string& mountinfo, dev_t device);

// The same from this process's mount table, read once per device.
long keptTimeStep(dev_t device);

// Of the access time on a file system of that step (keptTimeStep), which FAT and exFAT keep more
// coarsely: exFAT in 2 s, FAT not at all (a date in a local time the disk does not record; its
// FUSE driver shows the modification time), kNotKept. Others keep it as the modification time.
inline constexpr long kNotKept = 0;
long keptAccessTimeStep(long step);

// Whether a node on a file system of that step can be given a creation time: FAT and exFAT keep
// no extended attribute to hold one, and their own creation time cannot be set.
bool keepsGivenCreationTime(long step);

// The coarsest step a node's stored times show: whole seconds where its modification time keeps
// no fraction, 10 ms or 100 ns where that time and the change time, which the file system set
// itself from its clock, both fall on it.
long shownStep(const struct timespec& modification, const struct timespec& change);

// Whether kept is time as a file system stores it: time itself, or cut to the step its node's
// times show (shown) or to the coarser one its type is known to keep (typeStep).
bool keptAs(const struct timespec& time, const struct timespec& kept, long shown, long typeStep);

}  // namespace zelnor
