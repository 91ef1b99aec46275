// What limits a copy into or out of a file system, by its kind. Most are limited by the
// processors. Some answer each request from a server the caller waits for (a FUSE file system's
// daemon, a network file system's server): a thread sleeps through such a request instead of
// using a CPU, so more requests in flight than CPUs shorten a copy there. btrfs keeps every
// entry, inode and attribute of a subvolume in one b-tree whose root every change locks: copies
// side by side mostly wait for each other there.
#pragma once

namespace zelnor {

enum class FileSystemKind { kProcessorBound, kWaitsForServer, kOneTree };

// By the file system's type (statfs's f_type).
FileSystemKind kindOf(unsigned long type);
// Of the file system a path lies on; kProcessorBound when it cannot be told.
FileSystemKind kindOf(const char* path);

}  // namespace zelnor
