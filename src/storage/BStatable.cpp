#include "storage/BStatable.h"

#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "storage/AttributeFormat.h"

namespace zelnor {

namespace {

constexpr unsigned kStatMask = STATX_BASIC_STATS | STATX_BTIME;

struct timespec toTimespec(const struct statx_timestamp& t) {
  return {static_cast<time_t>(t.tv_sec), static_cast<long>(t.tv_nsec)};
}

}  // namespace

const struct statx* BStatable::Statx() {
  if (statError_ == 1) {
    int held = fd_.Valid() ? fd_.Get() : path_.Get();
    int result = held >= 0 ? statx(held, "", AT_EMPTY_PATH, kStatMask, &stat_)
                           : statx(dirFd_, name_.c_str(), AT_SYMLINK_NOFOLLOW, kStatMask, &stat_);
    statError_ = result < 0 ? -errno : 0;
  }
  return statError_ == 0 ? &stat_ : nullptr;
}

void BStatable::AdoptStatx(const struct statx& status) {
  stat_ = status;
  statError_ = 0;
}

int BStatable::Restat() {
  statError_ = 1;
  return Statx() ? 0 : statError_;
}

int BStatable::GetOwner(uid_t* owner) {
  const struct statx* st = Statx();
  if (!st) return statError_;
  *owner = st->stx_uid;
  return 0;
}

int BStatable::GetGroup(gid_t* group) {
  const struct statx* st = Statx();
  if (!st) return statError_;
  *group = st->stx_gid;
  return 0;
}

int BStatable::GetPermissions(mode_t* permissions) {
  const struct statx* st = Statx();
  if (!st) return statError_;
  *permissions = st->stx_mode & 07777;
  return 0;
}

namespace {

// Through the open descriptor, else the node opened as a path, else by name.
int changeOwner(int fd, int path, int dirFd, const std::string& name, uid_t owner, gid_t group) {
  int result = fd >= 0     ? fchown(fd, owner, group)
               : path >= 0 ? fchownat(path, "", owner, group, AT_EMPTY_PATH)
                           : fchownat(dirFd, name.c_str(), owner, group, AT_SYMLINK_NOFOLLOW);
  return result < 0 ? -errno : 0;
}

}  // namespace

int BStatable::SetOwner(uid_t owner) {
  return changeOwner(fd_.Get(), path_.Get(), dirFd_, name_, owner, static_cast<gid_t>(-1));
}

int BStatable::SetGroup(gid_t group) {
  return changeOwner(fd_.Get(), path_.Get(), dirFd_, name_, static_cast<uid_t>(-1), group);
}

void BStatable::AssumeOwnership(uid_t owner, gid_t group) {
  ownershipKnown_ = true;
  knownOwner_ = owner;
  knownGroup_ = group;
}

int BStatable::SetOwnership(uid_t owner, gid_t group) {
  if (ownershipKnown_ && owner == knownOwner_ && group == knownGroup_) return 0;
  return changeOwner(fd_.Get(), path_.Get(), dirFd_, name_, owner, group);
}

void BStatable::AssumePermissions(mode_t permissions) {
  // A change of owner clears set-ID bits: only bits it leaves alone stay known.
  permissionsKnown_ = (permissions & (S_ISUID | S_ISGID)) == 0;
  knownPermissions_ = permissions & 07777;
}

int BStatable::SetPermissions(mode_t permissions) {
  if (permissionsKnown_ && (permissions & 07777) == knownPermissions_) return 0;
  int result = fd_.Valid() ? fchmod(fd_.Get(), permissions & 07777)
                           : fchmodat(dirFd_, name_.c_str(), permissions & 07777, 0);
  if (result < 0) return -errno;
  permissionsKnown_ = false;
  // The kept status follows, so that a later call restoring the mode restores this one.
  if (statError_ == 0) stat_.stx_mode = (stat_.stx_mode & S_IFMT) | (permissions & 07777);
  return 0;
}

bool BStatable::IsLinkByName() {
  const struct statx* st = fd_.Valid() ? nullptr : Statx();
  return st && S_ISLNK(st->stx_mode);
}

int BStatable::GetCreationTime(struct timespec* time) {
  if (!IsLinkByName() && KnownXattr(attributes::kCreationTimeName) != 0) {
    std::string text;
    if (GetXattr(attributes::kCreationTimeName, &text) == 0 &&
        attributes::parseCreationTime(text, time))
      return 0;
  }
  const struct statx* st = Statx();
  if (!st) return statError_;
  *time = toTimespec((st->stx_mask & STATX_BTIME) ? st->stx_btime : st->stx_mtime);
  return 0;
}

bool BStatable::HasOwnCreationTime() {
  std::string text;
  if (!IsLinkByName() && KnownXattr(attributes::kCreationTimeName) != 0 &&
      GetXattr(attributes::kCreationTimeName, &text) == 0)
    return true;
  const struct statx* st = Statx();
  return st && (st->stx_mask & STATX_BTIME);
}

int BStatable::SetCreationTime(const struct timespec& time) {
  if (IsLinkByName()) return -EPERM;
  std::string text = attributes::formatCreationTime(time);
  int result = SetXattr(attributes::kCreationTimeName, text.data(), text.size());
  // A file whose own bits deny its owner writing refuses user xattrs even through a descriptor
  // open for writing; the owner lends itself the write bit for this one call.
  const struct statx* st = result == -EACCES && fd_.Valid() ? Statx() : nullptr;
  if (st && st->stx_uid == geteuid() && fchmod(fd_.Get(), (st->stx_mode & 07777) | S_IWUSR) == 0) {
    result = SetXattr(attributes::kCreationTimeName, text.data(), text.size());
    (void)fchmod(fd_.Get(), st->stx_mode & 07777);  // the bits were just readable and settable
  }
  return result;
}

int BStatable::GetModificationTime(struct timespec* time) {
  const struct statx* st = Statx();
  if (!st) return statError_;
  *time = toTimespec(st->stx_mtime);
  return 0;
}

int BStatable::GetAccessTime(struct timespec* time) {
  const struct statx* st = Statx();
  if (!st) return statError_;
  *time = toTimespec(st->stx_atime);
  return 0;
}

namespace {

// Through the open descriptor, else the node opened as a path (a kernel before 5.8 refuses that:
// then by name), else by name.
int setTimes(int fd, int path, int dirFd, const std::string& name,
             const struct timespec (&times)[2]) {
  if (fd >= 0) return futimens(fd, times) < 0 ? -errno : 0;
  if (path >= 0 && utimensat(path, "", times, AT_EMPTY_PATH) == 0) return 0;
  if (path >= 0 && errno != EINVAL) return -errno;
  return utimensat(dirFd, name.c_str(), times, AT_SYMLINK_NOFOLLOW) < 0 ? -errno : 0;
}

}  // namespace

int BStatable::SetModificationTime(const struct timespec& time) {
  const struct timespec times[2] = {{0, UTIME_OMIT}, time};
  return setTimes(fd_.Get(), path_.Get(), dirFd_, name_, times);
}

int BStatable::SetAccessTime(const struct timespec& time) {
  const struct timespec times[2] = {time, {0, UTIME_OMIT}};
  return setTimes(fd_.Get(), path_.Get(), dirFd_, name_, times);
}

int BStatable::SetModificationAndAccessTime(const struct timespec& modification,
                                            const struct timespec& access) {
  const struct timespec times[2] = {access, modification};
  return setTimes(fd_.Get(), path_.Get(), dirFd_, name_, times);
}

int BStatable::KnownXattr(const char*) { return -1; }

namespace {

// The path of a node for the calls that only take one. A node opened itself (O_PATH) is reached
// through its descriptor in /proc, a link the kernel follows to that very node whatever has its
// name by now (a symbolic link opened so stays the link); else its own name at the top, or its
// name through the directory descriptor in /proc, never following a final link.
struct XattrPath {
  std::string path;
  bool follow;
};

XattrPath xattrPath(int path, int dirFd, const std::string& name) {
  if (path >= 0) return {"/proc/self/fd/" + std::to_string(path), true};
  if (dirFd == AT_FDCWD || name.starts_with('/')) return {name, false};
  return {"/proc/self/fd/" + std::to_string(dirFd) + "/" + name, false};
}

}  // namespace

ssize_t BStatable::GetXattrByPath(const char* name, void* value, size_t size) const {
  XattrPath at = xattrPath(path_.Get(), dirFd_, name_);
  return at.follow ? getxattr(at.path.c_str(), name, value, size)
                   : lgetxattr(at.path.c_str(), name, value, size);
}

ssize_t BStatable::ListXattrsByPath(char* list, size_t size) const {
  XattrPath at = xattrPath(path_.Get(), dirFd_, name_);
  return at.follow ? listxattr(at.path.c_str(), list, size)
                   : llistxattr(at.path.c_str(), list, size);
}

int BStatable::SetXattrByPath(const char* name, const void* value, size_t size) const {
  XattrPath at = xattrPath(path_.Get(), dirFd_, name_);
  return at.follow ? setxattr(at.path.c_str(), name, value, size, 0)
                   : lsetxattr(at.path.c_str(), name, value, size, 0);
}

int BStatable::RemoveXattrByPath(const char* name) const {
  XattrPath at = xattrPath(path_.Get(), dirFd_, name_);
  return at.follow ? removexattr(at.path.c_str(), name) : lremovexattr(at.path.c_str(), name);
}

int BStatable::GetXattr(const char* name, std::string* value) {
  // Most values are small: one call with the room at hand, a second only to learn a larger size.
  value->resize(std::max<size_t>(value->capacity(), 256));
  for (;;) {
    ssize_t got = fd_.Valid() ? fgetxattr(fd_.Get(), name, value->data(), value->size())
                              : GetXattrByPath(name, value->data(), value->size());
    if (got >= 0) {
      value->resize(static_cast<size_t>(got));
      return 0;
    }
    if (errno != ERANGE) return -errno;
    ssize_t size =
        fd_.Valid() ? fgetxattr(fd_.Get(), name, nullptr, 0) : GetXattrByPath(name, nullptr, 0);
    if (size < 0) return -errno;
    value->resize(static_cast<size_t>(size));
  }
}

int BStatable::SetXattr(const char* name, const void* value, size_t size) {
  int result =
      fd_.Valid() ? fsetxattr(fd_.Get(), name, value, size, 0) : SetXattrByPath(name, value, size);
  return result < 0 ? -errno : 0;
}

void BStatable::Clear() {
  fd_.Reset();
  path_.Reset();
  ownershipKnown_ = false;
  permissionsKnown_ = false;
  dirFd_ = AT_FDCWD;
  name_.clear();
  statError_ = 1;
}

}  // namespace zelnor
