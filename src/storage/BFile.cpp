/*
 * Opens a file by name or takes over a descriptor, leaves the outcome in init_, and hands reading
 * and writing to the I/O helpers.
 */
#include "storage/BFile.h"

#include <fcntl.h>

#include <cerrno>

#include "storage/Io.h"

namespace zelnor {

namespace {

int openFlags(uint32_t openMode) {
  int flags = O_CLOEXEC | O_NOCTTY;
  // B_READ_ONLY is 0 and cannot be tested for, so reading is the absence of B_WRITE_ONLY.
  // B_CREATE_NEW thus yields O_WRONLY with O_CREAT, O_EXCL and O_NOFOLLOW.
  flags |= (openMode & B_WRITE_ONLY) ? O_WRONLY : O_RDONLY | O_NONBLOCK;
  if (openMode & B_CREATE_FILE) flags |= O_CREAT;
  if (openMode & B_FAIL_IF_EXISTS) flags |= O_EXCL;
  if (openMode & (B_NO_TRAVERSE | B_FAIL_IF_EXISTS)) flags |= O_NOFOLLOW;
  return flags;
}

}  // namespace

BFile::BFile(int dirFd, const char* name, uint32_t openMode, mode_t permissions) {
  dirFd_ = dirFd;
  name_ = name;
  fd_ = zelnor::Fd(openat(dirFd, name, openFlags(openMode), permissions));
  init_ = fd_.Valid() ? 0 : -errno;
}

BFile::BFile(zelnor::Fd fd) {
  fd_ = std::move(fd);
  init_ = fd_.Valid() ? 0 : -EBADF;
}

ssize_t BFile::Read(void* buffer, size_t size) { return readSome(fd_.Get(), buffer, size); }

ssize_t BFile::Write(const void* buffer, size_t size) {
  int result = writeAll(fd_.Get(), buffer, size);
  return result < 0 ? result : static_cast<ssize_t>(size);
}

int BFile::Close() { return fd_.Close(); }

}  // namespace zelnor
