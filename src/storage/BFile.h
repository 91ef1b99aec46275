// BFile is a regular file opened for its data. Opening by name follows symbolic links unless
// B_NO_TRAVERSE is given.
#pragma once

#include <cstdint>

#include "storage/BNode.h"

namespace zelnor {

enum : uint32_t {
  B_READ_ONLY = 0,
  B_WRITE_ONLY = 0x1,
  B_CREATE_FILE = 0x100,
  B_FAIL_IF_EXISTS = 0x200,
  B_NO_TRAVERSE = 0x10000,  // a final symbolic link makes the open fail
};
inline constexpr uint32_t B_CREATE_NEW = B_WRITE_ONLY | B_CREATE_FILE | B_FAIL_IF_EXISTS;  // 769

class BFile : public BNode {
 public:
  BFile() = default;
  // A file created here has the permission bits given (less the umask). A read-only open never
  // waits on a FIFO or a device.
  BFile(int dirFd, const char* name, uint32_t openMode, mode_t permissions = 0600);
  BFile(const char* path, uint32_t openMode) : BFile(AT_FDCWD, path, openMode) {}
  // Takes over an open descriptor.
  explicit BFile(zelnor::Fd fd);
  BFile(BFile&&) = default;
  BFile& operator=(BFile&&) = default;

  // The count read (0 at the end of data), or -errno.
  ssize_t Read(void* buffer, size_t size);
  // Writes the whole buffer: size, or -errno.
  ssize_t Write(const void* buffer, size_t size);
  // Closes the file and reports what close() says: 0 or -errno.
  int Close();
};

}  // namespace zelnor
