#include "storage/DataCopy.h"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>

#include "storage/Io.h"
#include "storage/NodeId.h"

namespace zelnor {

namespace {

enum Method { kClone, kKernelCopy, kMethods };

// The routes (source and destination device) on which a method was found unsupported: a few
// slots, read without a lock by every copy. A route that finds no free slot tries the faster
// method again with each file; two routes that share a key only cost the other a retry of it.
class Unsupported {
 public:
  bool Has(Method method, uint64_t route) const {
    for (const std::atomic<uint64_t>& slot : routes_[method])
      if (slot.load(std::memory_order_relaxed) == route) return true;
    return false;
  }
  void Add(Method method, uint64_t route) {
    for (std::atomic<uint64_t>& slot : routes_[method]) {
      uint64_t expected = 0;
      if (slot.compare_exchange_strong(expected, route) || expected == route) return;
    }
  }

 private:
  std::atomic<uint64_t> routes_[kMethods][8] = {};  // 0 is a free slot
};

Unsupported unsupported;

uint64_t routeKey(dev_t source, dev_t destination) {
  uint64_t key = (uint64_t{source} * 0x9E3779B97F4A7C15u) ^ destination;
  return key != 0 ? key : 1;
}

bool meansUnsupported(int error) {
  return error == EXDEV || error == EINVAL || error == EOPNOTSUPP || error == ENOSYS ||
         error == ENOTTY || error == ETXTBSY;
}

// Which side a failing in-kernel copy most likely hit.
DataOutcome failure(int error) {
  bool writing =
      error == ENOSPC || error == EDQUOT || error == EFBIG || error == EROFS || error == EPERM;
  return {writing ? DataResult::kWriteError : DataResult::kReadError, -error};
}

constexpr DataOutcome kDone{DataResult::kOk, 0};

// The most one call of the kernel's copy is asked to move, so that the bytes are counted as they
// go (a 1 GiB file shows its progress 32 times); at this size the calls are too few to cost
// anything measurable, and the kernel may move less at a time anyway.
constexpr size_t kKernelPiece = size_t{32} << 20;

// Reads and writes through the buffer from the current offsets, length bytes at most
// (length < 0: to the end of data); *ended tells whether the source's data ended first.
DataOutcome copyByBuffer(int from, int to, off_t length, DataBuffer& lent, DataCounter& counted,
                         bool* ended) {
  *ended = false;
  std::span<char> buffer = lent.Get();
  if (buffer.empty()) return {DataResult::kNoBuffer, -ENOMEM};
  while (length != 0) {
    size_t want = length < 0 ? buffer.size() : std::min(buffer.size(), static_cast<size_t>(length));
    ssize_t got = readSome(from, buffer.data(), want);
    if (got < 0) return {DataResult::kReadError, static_cast<int>(got)};
    if (got == 0) {
      *ended = true;
      break;
    }
    if (int result = writeAll(to, buffer.data(), static_cast<size_t>(got)); result < 0)
      return {DataResult::kWriteError, result};
    counted.Copied(static_cast<uint64_t>(got));
    if (length > 0) length -= got;
  }
  return kDone;
}

// Copies length bytes from the current offsets in the kernel, falling back to the buffer;
// *ended tells whether the source's data ended first.
DataOutcome copyRange(int from, int to, off_t length, uint64_t route, DataBuffer& buffer,
                      DataCounter& counted, bool* ended) {
  *ended = false;
  bool moved = false;
  while (length > 0 && !unsupported.Has(kKernelCopy, route)) {
    size_t piece = std::min(kKernelPiece, static_cast<size_t>(length));
    ssize_t n = copy_file_range(from, nullptr, to, nullptr, piece, 0);
    if (n > 0) {
      counted.Copied(static_cast<uint64_t>(n));
      length -= n;
      moved = true;
      continue;
    }
    // A file of procfs or sysfs may report a size and still give nothing to the kernel's copy:
    // it is read to its end, as any reader would.
    if (n == 0 && !moved) return copyByBuffer(from, to, -1, buffer, counted, ended);
    if (n == 0) {
      *ended = true;
      return kDone;
    }
    if (errno == EINTR) continue;
    if (!meansUnsupported(errno)) return failure(errno);
    unsupported.Add(kKernelCopy, route);
    break;  // recorded or not (all slots taken), this file goes through the buffer
  }
  return length > 0 ? copyByBuffer(from, to, length, buffer, counted, ended) : kDone;
}

bool tryClone(int from, int to, uint64_t route) {
  if (unsupported.Has(kClone, route)) return false;
  if (ioctl(to, FICLONE, from) == 0) return true;
  if (meansUnsupported(errno)) unsupported.Add(kClone, route);
  return false;
}

// Writes zeros into the copy from at to end.
DataOutcome writeZeros(int to, off_t at, off_t end) {
  static const char kZeros[64 * 1024] = {};
  while (at < end) {
    size_t piece = static_cast<size_t>(std::min<off_t>(end - at, sizeof kZeros));
    ssize_t written = pwrite(to, kZeros, piece, at);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return {DataResult::kWriteError, written < 0 ? -errno : -EIO};
    at += written;
  }
  return kDone;
}

// Lengthens the copy, written up to end, to at, the gap a hole. A file system that cannot
// lengthen a file that way (fusefat refuses it) gets zeros written instead: the gap a write
// beyond its end opens there holds whatever its clusters held before.
DataOutcome lengthen(int to, off_t end, off_t at, bool* writesZeros) {
  if (!*writesZeros) {
    if (ftruncate(to, at) == 0) return kDone;
    if (errno != EPERM) return {DataResult::kWriteError, -errno};
    *writesZeros = true;
  }
  return writeZeros(to, end, at);
}

// Copies each data extent at its own offset and sets the length at the end, so that holes,
// a trailing one too, stay holes.
DataOutcome copySparse(int from, int to, off_t size, uint64_t route, DataBuffer& buffer,
                       DataCounter& counted) {
  bool ended;
  bool writesZeros = false;
  bool lengthened = false;  // a gap once made as a hole: the file system keeps them
  off_t end = 0;            // of what the copy holds
  for (off_t at = 0; at < size;) {
    off_t data = lseek(from, at, SEEK_DATA);
    if (data < 0 && errno == ENXIO) break;  // only a hole is left
    // A file that keeps no map of its data (a procfs file reporting a size but no blocks) is
    // read to its end.
    if (data < 0 && errno == EINVAL && at == 0)
      return copyByBuffer(from, to, -1, buffer, counted, &ended);
    if (data < 0) return {DataResult::kReadError, -errno};
    off_t hole = lseek(from, data, SEEK_HOLE);
    if (hole < 0) return {DataResult::kReadError, -errno};
    hole = std::min(hole, size);
    if (data > end && !lengthened) {
      DataOutcome gap = lengthen(to, end, data, &writesZeros);
      if (gap.result != DataResult::kOk) return gap;
      lengthened = !writesZeros;
    }
    if (lseek(from, data, SEEK_SET) < 0) return {DataResult::kReadError, -errno};
    if (lseek(to, data, SEEK_SET) < 0) return {DataResult::kWriteError, -errno};
    DataOutcome outcome = copyRange(from, to, hole - data, route, buffer, counted, &ended);
    if (outcome.result != DataResult::kOk) return outcome;
    // A source that holds less than its status says (a sysfs file) ends where its data does.
    if (ended) return kDone;
    at = end = hole;
  }
  return end < size ? lengthen(to, end, size, &writesZeros) : kDone;
}

}  // namespace

DataOutcome copyData(BFile& from, BFile& to, dev_t destinationDevice, DataBuffer& buffer,
                     DataCounter& counted) {
  const struct statx* st = from.Statx();
  bool ended;
  if (!st || !S_ISREG(st->stx_mode) || st->stx_size == 0)
    return copyByBuffer(from.Fd(), to.Fd(), -1, buffer, counted, &ended);
  uint64_t route = routeKey(NodeId::Of(*st).device, destinationDevice);
  off_t size = static_cast<off_t>(st->stx_size);
  if (tryClone(from.Fd(), to.Fd(), route)) {
    counted.Copied(st->stx_size);
    return kDone;
  }
  if (static_cast<off_t>(st->stx_blocks) * 512 < size)
    return copySparse(from.Fd(), to.Fd(), size, route, buffer, counted);
  return copyRange(from.Fd(), to.Fd(), size, route, buffer, counted, &ended);
}

DataOutcome restartData(BFile& from, BFile& to) {
  if (lseek(from.Fd(), 0, SEEK_SET) < 0) return {DataResult::kReadError, -errno};
  if (ftruncate(to.Fd(), 0) < 0 || lseek(to.Fd(), 0, SEEK_SET) < 0)
    return {DataResult::kWriteError, -errno};
  return kDone;
}

}  // namespace zelnor
