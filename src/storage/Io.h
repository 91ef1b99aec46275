// The one pair of helpers that move bytes through a descriptor: a read that retries EINTR and a
// write that retries EINTR, advances over short writes and takes a write of zero bytes for an
// error.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace zelnor {

// Reads at most size bytes; returns the count (0 at the end of data) or -errno.
ssize_t readSome(int fd, void* buffer, size_t size);

// Writes all size bytes; returns 0 or -errno.
int writeAll(int fd, const void* buffer, size_t size);

}  // namespace zelnor
