// What limits a copy into or out of a file system, by its kind. Most are limited by the
// processors. Some answer each request from a server the caller waits for (a FUSE file system's
// daemon, a network file system's server): a thread sleeps through such a request instead of
// using a CPU, so more requests in flight than CPUs shorten a copy there. btrfs keeps every
// entry, inode and attribute of a subvolume in one b-tree whose root every change locks: copies
// side by side mostly wait for each other there. XFS splits itself into allocation groups, each
// with one header that every inode made or named in it locks: copies side by side wait for each
// other when more of them than the groups can take make files at once.
#pragma once

namespace zelnor {

enum class FileSystemKind { kProcessorBound, kWaitsForServer, kOneTree, kLockedGroups };

// By the file system's type (statfs's f_type).
FileSystemKind kindOf(unsigned long type);
// Of the file system a path lies on; kProcessorBound when it cannot be told.
FileSystemKind kindOf(const char* path);
// The allocation groups of the XFS file system a path lies on; 0 for another file system, and
// when they cannot be told.
int allocationGroupsOf(const char* path);

}  // namespace zelnor
