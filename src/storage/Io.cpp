/*
 * Turns failures of close, read and write into negative errno results, resuming interrupted reads
 * and writes.
 */
#include "storage/Io.h"

#include <cerrno>

#include "storage/Fd.h"

namespace zelnor {

int Fd::Close() {
  if (fd_ < 0) return 0;
  int result = ::close(fd_);
  // Cleared even on failure, so the destructor cannot close a number reused since.
  fd_ = -1;
  return result < 0 && errno != EINTR ? -errno : 0;
}

ssize_t readSome(int fd, void* buffer, size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) return n;
    if (errno != EINTR) return -errno;
  }
}

int writeAll(int fd, const void* buffer, size_t size) {
  const char* p = static_cast<const char*>(buffer);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    // Zero sets no errno, and retrying without progress could loop forever.
    if (n == 0) return -EIO;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace zelnor
