// Fd owns one file descriptor. The destructor closes it and ignores the result; where data was
// written through it, call Close() first and look at what it says. close() is never retried: on
// Linux the descriptor is gone whatever close() returns.
#pragma once

#include <unistd.h>

namespace zelnor {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.Release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = other.Release();
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Returns 0, or -errno when close() reports a failure (EINTR counts as closed).
  int Close();
  void Reset() {
    if (fd_ >= 0) (void)::close(fd_);  // nothing was written that a failure could have lost
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

}  // namespace zelnor
