// Whether a file system answers each request from a server the caller waits for: a FUSE
// file system's daemon, a network file system's server. A thread sleeps through such a request
// instead of using a CPU, so more requests in flight than CPUs shorten a copy there.
#pragma once

namespace zelnor {

// By the file system's type (statfs's f_type).
bool waitsForServer(unsigned long type);
// For the file system a path lies on; false when it cannot be told.
bool waitsForServer(const char* path);

}  // namespace zelnor
