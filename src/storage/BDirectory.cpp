/*
 * Enumerates a directory and rewrites the system's entries as the caller's records. The entries
 * come either from the descriptor, one buffer at a time, or from a complete listing that
 * ReadListing gathered and AdoptListing took in. In both cases hostAt_ and hostSize_ bound what is
 * still to be handed out, while read_, ended_ and complete_ decide whether the descriptor is
 * needed again. Park gives up the descriptor in the middle of this, and Reopen has to succeed
 * before anything more is read from it.
 */
#include "storage/BDirectory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <utility>

#include "storage/BufferCache.h"

namespace zelnor {

namespace {

constexpr size_t kHostBufferSize = 32768;

size_t recordLength(size_t nameLength) {
  // Rounded up to a multiple of 8 so that the 64-bit fields of the following record stay aligned.
  // The name starts at byte 27: three characters and the NUL end at 31, giving 32; five give 40.
  size_t length = offsetof(zelnor::dirent, d_name) + nameLength + 1;
  return (length + 7) & ~size_t{7};
}

// Reading a listing moves a directory's access time; a directory read ahead of the walk would
// then give its copy the time of that reading. Its owner (and root) read it without: others may
// not ask, and read it as they may.
int openListing(int dirFd, const char* name, int flags) {
  int fd = openat(dirFd, name, flags | O_NOATIME);
  return fd >= 0 || errno != EPERM ? fd : openat(dirFd, name, flags);
}

}  // namespace

BDirectory::BDirectory(int dirFd, const char* name, Follow follow) {
  dirFd_ = dirFd;
  name_ = name;
  int noFollow = follow == Follow::kLink ? 0 : O_NOFOLLOW;
  fd_ = zelnor::Fd(openListing(dirFd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | noFollow));
  init_ = fd_.Valid() ? 0 : -errno;
}

bool BDirectory::Park() {
  if (!fd_.Valid() || !Statx()) return false;
  // Only an enumeration part way through its own reads has a place to keep. The offset lies behind
  // the entries still in hostEntries_, which stay in memory and are handed out first.
  if (read_ && !ended_ && !complete_) {
    off_t position = lseek(fd_.Get(), 0, SEEK_CUR);
    if (position < 0) return false;
    position_ = position;
  }
  fd_.Reset();
  parked_ = true;
  return true;
}

int BDirectory::Reopen(int dirFd) {
  if (!parked_) return 0;
  zelnor::Fd fd(openListing(dirFd, name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.Valid()) return -errno;
  struct stat now;
  if (fstat(fd.Get(), &now) < 0) return -errno;
  if (NodeId::Of(now) != NodeId::Of(stat_)) return -ESTALE;
  if (read_ && !ended_ && !complete_ && lseek(fd.Get(), position_, SEEK_SET) < 0) return -errno;
  // Replaced only after the identity check and the seek: an earlier return leaves the directory
  // parked, so Reopen can be tried again.
  fd_ = std::move(fd);
  dirFd_ = dirFd;
  parked_ = false;
  return 0;
}

int BDirectory::Rewind() {
  if (!read_) return 0;  // a directory never read is at its first entry
  // An adopted listing can be replayed from memory until its end is reached; then GetNextDirents
  // has given the buffer away, and the descriptor must be read from the start.
  if (complete_ && !ended_) {
    hostAt_ = 0;
    return 0;
  }
  complete_ = false;
  hostSize_ = hostAt_ = 0;
  read_ = ended_ = false;
  return lseek(fd_.Get(), 0, SEEK_SET) < 0 ? -errno : 0;
}

int BDirectory::ReadListing(char* buffer, size_t size, size_t most, std::vector<char>* records) {
  read_ = true;
  records->clear();
  for (;;) {
    ssize_t got = getdents64(fd_.Get(), buffer, size);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -errno;
    if (got == 0) {
      ended_ = true;
      return 0;
    }
    // The descriptor is already past these entries, so after -E2BIG a Rewind is needed to see them
    // again.
    if (records->size() + static_cast<size_t>(got) > most) return -E2BIG;
    records->insert(records->end(), buffer, buffer + got);
  }
}

void BDirectory::AdoptListing(std::vector<char> records) {
  hostEntries_ = std::move(records);
  hostSize_ = hostEntries_.size();
  hostAt_ = 0;
  read_ = complete_ = true;
  ended_ = false;
}

int BDirectory::GetNextDirents(dirent* buffer, size_t size, int32_t count) {
  const struct statx* self = Statx();
  char* out = reinterpret_cast<char*>(buffer);
  size_t used = 0;
  int placed = 0;
  while (placed < count && !ended_) {
    if (hostAt_ == hostSize_ && complete_) {
      ended_ = true;
      giveBuffer(std::move(hostEntries_));
      hostEntries_ = std::vector<char>();
      break;
    }
    if (hostAt_ == hostSize_) {
      if (hostEntries_.empty()) hostEntries_ = takeBuffer(kHostBufferSize);
      read_ = true;
      ssize_t got = getdents64(fd_.Get(), hostEntries_.data(), hostEntries_.size());
      if (got < 0) {
        if (errno == EINTR) continue;
        // Entries already placed are delivered first; the next call reads again and reports the
        // error if it persists.
        return placed > 0 ? placed : -errno;
      }
      hostSize_ = static_cast<size_t>(got);
      hostAt_ = 0;
      if (got == 0) {
        ended_ = true;
        giveBuffer(std::move(hostEntries_));  // a finished walk keeps no buffer
        hostEntries_ = std::vector<char>();
        break;
      }
    }
    const auto* host = reinterpret_cast<const struct ::dirent64*>(&hostEntries_[hostAt_]);
    size_t nameLength = std::strlen(host->d_name);
    size_t length = recordLength(nameLength);
    // The entry stays unconsumed and opens the next call. If even the first does not fit, the
    // result is 0 as at the end, so size must hold the longest record: 288 bytes for a name of
    // 255.
    if (used + length > size) break;
    auto* entry = reinterpret_cast<zelnor::dirent*>(out + used);
    // Major number above 20 bits of minor: 8 and 1 give 8388609. Without a status the directory's
    // own fields are 0.
    entry->d_dev = self ? static_cast<int32_t>(self->stx_dev_major << 20 | self->stx_dev_minor) : 0;
    entry->d_pdev = entry->d_dev;
    entry->d_ino = host->d_ino;
    entry->d_pino = self ? self->stx_ino : 0;
    entry->d_reclen = static_cast<uint16_t>(length);
    entry->d_type = host->d_type;
    std::memcpy(entry->d_name, host->d_name, nameLength + 1);
    used += length;
    ++placed;
    hostAt_ += host->d_reclen;
  }
  return placed;
}

}  // namespace zelnor
