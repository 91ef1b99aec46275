// The map of this file, top to bottom: temporary names and the calls that make, link and rename
// under them (with the file systems that can only rename); the staging of a file (unnamed where
// the file system allows) or of a link; its discarding; the temporary name a copy is made or
// committed under; Commit, then the three placements: a new name (never replacing a node that
// appeared meanwhile, by the best means the file system has), a replacement in one rename, and a
// replacement that keeps the old node under its backup name.
#include "storage/StagedCopy.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>

#include "storage/DeviceSet.h"
#include "storage/NodeId.h"

namespace zelnor {

namespace {

constexpr int kAttempts = 100;

// A fresh name of fixed length, not derived from the destination's.
void makeTempName(char (&name)[tempRegistry::kNameSize]) {
  thread_local std::mt19937_64 random = [] {
    unsigned long long seed = 0;
    if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) != sizeof seed)
      seed = static_cast<unsigned long long>(getpid()) ^ reinterpret_cast<uintptr_t>(&seed);
    return std::mt19937_64(seed);
  }();
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::strcpy(name, ".zelnor-");
  for (size_t i = 8; i < 18; ++i) name[i] = kAlphabet[random() % (sizeof kAlphabet - 1)];
  name[18] = '\0';
}

std::string procPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Names the node open as fd directly where the kernel lets the caller do so, else through its
// path in /proc (the direct way is cheaper; which one works is learned once). Either way the name
// is given to that very node, whatever has happened to the names it had.
int linkDescriptor(int fd, int dirFd, const char* name) {
  static std::atomic<bool> direct{true};
  if (direct.load(std::memory_order_relaxed)) {
    if (linkat(fd, "", dirFd, name, AT_EMPTY_PATH) == 0) return 0;
    if (errno != ENOENT && errno != EPERM) return -errno;
    direct.store(false, std::memory_order_relaxed);
  }
  if (linkat(AT_FDCWD, procPath(fd).c_str(), dirFd, name, AT_SYMLINK_FOLLOW) == 0) return 0;
  return -errno;
}

// The node at path beneath the directory open as rootFd, opened as a path, reached through no
// symbolic link, no ".." and no other mount: a user who can change the directories on the way
// can make it fail, never lead it elsewhere. -errno on failure.
int openBeneath(int rootFd, const char* path, Fd* node) {
  struct open_how how = {};
  how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV;
  // A rename on the way can make the kernel ask for another try; a bounded number of them.
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    long fd = syscall(SYS_openat2, rootFd, path, &how, sizeof how);
    if (fd >= 0) {
      *node = Fd(static_cast<int>(fd));
      return 0;
    }
    if (errno != EAGAIN && errno != EINTR) return -errno;
  }
  return -EAGAIN;
}

bool exchangeUnsupported(int error) {
  return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

// The file systems (by device) that do not rename without replacing, and of those the ones that
// cannot make an empty file without opening it either, as the first copy onto each found out:
// on a FUSE file system that lacks the first, asking again would cost every copy a request.
DeviceSet withoutNoReplace;
DeviceSet renameOnlyDevices;

// The device of the directory open as dirFd, from what the system holds already: a network or
// FUSE file system is not asked. 0 where even that fails: no set holds it, so such a directory
// is asked the questions again.
dev_t deviceOf(int dirFd) {
  struct statx status;
  if (statx(dirFd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, 0, &status) < 0) return 0;
  return NodeId::Of(status).device;
}

// Gives the node at from the name to. A rename between two names of one node does nothing and
// reports success: from is then unlinked, so that the node keeps the name to alone.
int renameApart(int dirFd, const char* from, const char* to) {
  if (renameat(dirFd, from, dirFd, to) < 0) return -errno;
  struct stat left, kept;
  if (fstatat(dirFd, from, &left, AT_SYMLINK_NOFOLLOW) < 0) return 0;  // renamed as asked
  if (fstatat(dirFd, to, &kept, AT_SYMLINK_NOFOLLOW) < 0 || NodeId::Of(left) != NodeId::Of(kept))
    return 0;  // a new node took the name from meanwhile: it is not this copy's to remove
  return unlinkat(dirFd, from, 0) < 0 ? -errno : 0;
}

// Whether a copy under a temporary name may have the permission bits mode from the start: no
// one but its owner may write it, and its group and others have the same rights. Until its owner
// and group are given, the group it has is not its source's: the source's group counts among
// others there, and a right kept from the group or from others alone would open the temporary
// to someone the placed copy shuts out.
bool fitForTemporaryName(mode_t mode) {
  return (mode & (S_IWGRP | S_IWOTH)) == 0 && ((mode >> 3) & 07) == (mode & 07);
}

// Whether the file open as fd was made with the permission bits mode: a server may apply a mask
// of its own at create. On FUSE the answer comes from the create's reply, not from a request.
bool madeWithMode(int fd, mode_t mode) {
  struct statx status;
  if (statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_MODE, &status) < 0) return false;
  return (status.stx_mask & STATX_MODE) != 0 && (status.stx_mode & 07777) == mode;
}

}  // namespace

StagedCopy StagedCopy::NewFile(int dirFd, BNode& source, std::optional<mode_t> exact) {
  StagedCopy staged(dirFd, Kind::kFile);
  Fd unnamed(openat(dirFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, exact.value_or(0600) & 07777));
  if (unnamed.Valid()) {
    staged.file_ = BFile(std::move(unnamed));
    if (exact) staged.file_.AssumePermissions(*exact);
    staged.unnamed_ = true;
    return staged;
  }
  const bool keepsExact = exact && fitForTemporaryName(*exact) && !source.MayHaveAcl();
  staged.init_ = staged.CreateNamed(keepsExact ? *exact : 0600);
  // Where the bits did not come out as asked, they are set as on any other copy.
  if (staged.init_ == 0 && keepsExact && madeWithMode(staged.file_.Fd(), *exact))
    staged.file_.AssumePermissions(*exact);
  return staged;
}

StagedCopy StagedCopy::NewLink(int dirFd, std::string text, Name name) {
  StagedCopy staged(dirFd, Kind::kSymbolicLink);
  staged.linkText_ = std::move(text);
  if (name == Name::kTaken) staged.init_ = staged.CreateNamed();
  return staged;
}

StagedCopy StagedCopy::NewHardLink(int dirFd, int rootFd, const std::string& path, NodeId node,
                                   Name name) {
  StagedCopy staged(dirFd, Kind::kHardLink);
  staged.init_ = openBeneath(rootFd, path.c_str(), &staged.node_);
  struct stat opened;
  if (staged.init_ == 0 && fstat(staged.node_.Get(), &opened) < 0) staged.init_ = -errno;
  if (staged.init_ == 0 && NodeId::Of(opened) != node) staged.init_ = -ESTALE;
  if (staged.init_ == 0 && name == Name::kTaken) staged.init_ = staged.CreateNamed();
  return staged;
}

// Makes the symbolic link, or the hard link to the node held open, at name.
int StagedCopy::MakeLink(const char* name) {
  if (kind_ == Kind::kSymbolicLink)
    return symlinkat(linkText_.c_str(), dirFd_, name) < 0 ? -errno : 0;
  return linkDescriptor(node_.Get(), dirFd_, name);
}

StagedCopy::StagedCopy(StagedCopy&& other) noexcept
    : dirFd_(other.dirFd_),
      kind_(other.kind_),
      init_(other.init_),
      file_(std::move(other.file_)),
      unnamed_(other.unnamed_),
      linkText_(std::move(other.linkText_)),
      node_(std::move(other.node_)),
      slot_(other.slot_) {
  std::memcpy(tempName_, other.tempName_, sizeof tempName_);
  other.tempName_[0] = '\0';
  other.slot_ = -1;
}

StagedCopy::~StagedCopy() {
  if (tempName_[0] != '\0') (void)unlinkat(dirFd_, tempName_, 0);  // nothing more to do if it fails
  ForgetTemporary();
}

int StagedCopy::Discard() {
  file_ = BFile();  // an unnamed file is gone with its descriptor
  node_.Reset();
  if (tempName_[0] == '\0') return 0;
  // A name already gone leaves nothing behind (a driver may drop it with a rename that failed).
  int result = unlinkat(dirFd_, tempName_, 0) < 0 && errno != ENOENT ? -errno : 0;
  ForgetTemporary();
  return result;
}

void StagedCopy::ForgetTemporary() {
  tempRegistry::forget(slot_);
  slot_ = -1;
  tempName_[0] = '\0';
}

// Takes name, which holds the copy, for its temporary name again.
void StagedCopy::RecordTemporary(const char (&name)[tempRegistry::kNameSize]) {
  std::memcpy(tempName_, name, sizeof tempName_);
  slot_ = tempRegistry::record(dirFd_, tempName_);
  tempRegistry::made(slot_);
}

// Creates the file (with the permission bits given), or the link, under a new temporary name,
// recorded before it exists.
int StagedCopy::CreateNamed(mode_t permissions) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    makeTempName(tempName_);
    slot_ = tempRegistry::record(dirFd_, tempName_);
    int result;
    if (kind_ != Kind::kFile) {
      result = MakeLink(tempName_);
    } else {
      file_ = BFile(dirFd_, tempName_, B_CREATE_NEW, permissions);
      result = file_.InitCheck();
    }
    if (result == 0) {
      tempRegistry::made(slot_);
      return 0;
    }
    ForgetTemporary();
    if (result != -EEXIST) return result;
  }
  return -EEXIST;
}

// Gives the unnamed file a temporary name, so that it can take a place in one rename.
int StagedCopy::NameTemporary() {
  if (!unnamed_) return 0;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    makeTempName(tempName_);
    slot_ = tempRegistry::record(dirFd_, tempName_);
    int result = linkDescriptor(file_.Fd(), dirFd_, tempName_);
    if (result == 0) {
      tempRegistry::made(slot_);
      unnamed_ = false;
      return 0;
    }
    ForgetTemporary();
    if (result != -EEXIST) return result;
  }
  return -EEXIST;
}

int StagedCopy::Commit(const char* name, Placement placement, const char* backupName) {
  if (init_ != 0) return init_;
  if (kind_ != Kind::kFile) {
    if (placement == Placement::kNew && tempName_[0] == '\0') return MakeLink(name);
    if (tempName_[0] == '\0')
      if (int result = CreateNamed(); result != 0) return result;
    return PlaceNamed(name, placement, backupName);
  }
  if (unnamed_ && placement == Placement::kNew) {
    if (int result = linkDescriptor(file_.Fd(), dirFd_, name); result != 0) return result;
    // An unnamed file cannot outlive its last descriptor: it is closed once named, and a close
    // that reports lost data takes the name back.
    if ((closeError_ = file_.Close()) != 0) {
      (void)unlinkat(dirFd_, name, 0);  // it was linked a moment ago; nothing else to do
      return kCloseFailed;
    }
    return 0;
  }
  if (int result = NameTemporary(); result != 0) return result;
  if ((closeError_ = file_.Close()) != 0) return kCloseFailed;
  return PlaceNamed(name, placement, backupName);
}

int StagedCopy::PlaceNamed(const char* name, Placement placement, const char* backupName) {
  int result = 0;
  switch (placement) {
    case Placement::kNew:
      result = PlaceNew(name);
      break;
    case Placement::kReplace:
      result = renameat(dirFd_, tempName_, dirFd_, name) < 0 ? -errno : 0;
      break;
    case Placement::kBackup:
      result = PlaceWithBackup(name, backupName);
      break;
  }
  if (result == 0) ForgetTemporary();
  return result;
}

int StagedCopy::PlaceNew(const char* name) {
  const bool nothingLearned = withoutNoReplace.Empty() && renameOnlyDevices.Empty();
  const dev_t device = nothingLearned ? 0 : deviceOf(dirFd_);
  if (!renameOnlyDevices.Contains(device)) {
    if (!withoutNoReplace.Contains(device)) {
      if (renameat2(dirFd_, tempName_, dirFd_, name, RENAME_NOREPLACE) == 0) return 0;
      if (!exchangeUnsupported(errno)) return -errno;
      if (dev_t found = deviceOf(dirFd_)) withoutNoReplace.Add(found);
    }
    int claimed = ClaimName(name);
    if (claimed != -EOPNOTSUPP) return claimed;
    if (dev_t found = deviceOf(dirFd_)) renameOnlyDevices.Add(found);
  }
  return RenameIfFree(name);
}

// Without RENAME_NOREPLACE the name is taken first by an empty file, made exclusively and never
// opened, which the copy then replaces in one rename; -EOPNOTSUPP where no such file can be
// made. A link of the copy there and the removal of its temporary name would leave no empty
// moment, but a FUSE file system that still counts the copy as open (its release reaches the
// server after the close) removes that name only later, a change to the directory that may come
// after its times were set.
int StagedCopy::ClaimName(const char* name) {
  // Recorded, so that a signal meanwhile leaves no empty file at the name (one just as the copy
  // takes its place removes the new copy: the name is then free as it was before).
  int slot = tempRegistry::record(dirFd_, name);
  if (mknodat(dirFd_, name, S_IFREG | 0600, 0) < 0) {
    int error = errno;
    tempRegistry::forget(slot);
    return error == EPERM || error == EOPNOTSUPP || error == ENOSYS ? -EOPNOTSUPP : -error;
  }
  tempRegistry::made(slot);
  struct stat empty;
  bool known = fstatat(dirFd_, name, &empty, AT_SYMLINK_NOFOLLOW) == 0;
  int result = renameat(dirFd_, tempName_, dirFd_, name) < 0 ? -errno : 0;
  tempRegistry::forget(slot);
  struct stat now;
  // The empty file is taken back, unless another node has its name by now.
  if (result != 0 && known && fstatat(dirFd_, name, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
      NodeId::Of(now) == NodeId::Of(empty))
    (void)unlinkat(dirFd_, name, 0);  // left empty at worst
  return result;
}

// Where neither works, a plain rename once a look finds the name free. A node made at the name
// between the look and the rename is replaced: on such a file system nothing closes that window.
int StagedCopy::RenameIfFree(const char* name) {
  struct stat st;
  if (fstatat(dirFd_, name, &st, AT_SYMLINK_NOFOLLOW) == 0) return -EEXIST;
  if (errno != ENOENT) return -errno;
  return renameat(dirFd_, tempName_, dirFd_, name) < 0 ? -errno : 0;
}

int StagedCopy::PlaceWithBackup(const char* name, const char* backupName) {
  // Once swapped, the temporary name holds the old destination, which a signal must not remove:
  // the name is forgotten before the swap (a signal just then leaves the copy under it instead).
  char temp[tempRegistry::kNameSize];
  std::memcpy(temp, tempName_, sizeof temp);
  ForgetTemporary();
  if (renameat2(dirFd_, temp, dirFd_, name, RENAME_EXCHANGE) == 0) {
    int error = renameApart(dirFd_, temp, backupName);
    if (error == 0) return 0;
    if (renameat2(dirFd_, temp, dirFd_, name, RENAME_EXCHANGE) == 0)
      RecordTemporary(temp);  // the copy is back under it, to be removed
    return error;
  }
  int exchange = errno;
  RecordTemporary(temp);
  if (!exchangeUnsupported(exchange)) return -exchange;
  if (renameat(dirFd_, name, dirFd_, backupName) < 0) return -errno;
  if (renameat(dirFd_, tempName_, dirFd_, name) == 0) return 0;
  int error = errno;
  // The old destination goes back to its name; should that fail too, it is still kept under
  // the backup name.
  (void)renameat(dirFd_, backupName, dirFd_, name);
  return -error;
}

}  // namespace zelnor
