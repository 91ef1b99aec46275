/*
 * Answers for one node's status, locks, attributes, ACLs and other xattrs, working on its
 * descriptor where one is open and otherwise by path. The xattr names are listed when first needed
 * and kept as one block of NUL-terminated strings, which enumeration, lookup and the ACL queries
 * all walk. FindAttribute makes an attribute current_, LoadValue keeps its value in value_, and
 * GetAttrInfo and ReadAttr answer from there, so asking for the size and then reading costs one
 * fetch. ForgetXattrs drops what was read this way.
 */
#include "storage/BNode.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "storage/AttributeFormat.h"

namespace zelnor {

namespace {

// The directory of the process's descriptors, held for the whole run: reopening through it
// spares looking up /proc and self each time. -1 where no procfs is mounted on /proc.
int descriptorDirectory() {
  // Set up once, on first use, even when several threads arrive together; a failure is kept as
  // well and not tried again.
  static const zelnor::Fd directory = [] {
    zelnor::Fd opened(open("/proc/self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct statfs fs;
    // In an ordinary directory at this path, a descriptor's number would be just a file name.
    if (!opened.Valid() || fstatfs(opened.Get(), &fs) != 0 || fs.f_type != PROC_SUPER_MAGIC)
      return zelnor::Fd();
    return opened;
  }();
  return directory.Get();
}

// O_NOFOLLOW is absent because entries of the descriptor directory are links that have to be
// followed; ReopenForReading adds it when it opens by name.
constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

}  // namespace

bool isSameNode(const struct statx& a, const struct statx& b) {
  // The type counts too, since a file system may give a deleted node's inode number to a new node
  // of another type.
  return NodeId::Of(a) == NodeId::Of(b) && (a.stx_mode & S_IFMT) == (b.stx_mode & S_IFMT);
}

BNode BNode::Open(int dirFd, const char* name, Follow follow) {
  BNode node;
  node.dirFd_ = dirFd;
  node.name_ = name;
  node.followed_ = follow == Follow::kLink;
  // O_PATH only pins the node: it needs no read permission on it, starts no device, and with
  // O_NOFOLLOW yields a symbolic link itself.
  node.path_ =
      zelnor::Fd(openat(dirFd, name, O_PATH | O_CLOEXEC | (node.followed_ ? 0 : O_NOFOLLOW)));
  if (!node.path_.Valid()) {
    node.init_ = node.statError_ = -errno;
    return node;
  }
  node.init_ = node.Statx() ? 0 : node.statError_;
  return node;
}

int BNode::ReopenForReading(zelnor::Fd* fd) {
  const struct statx* status = path_.Valid() ? Statx() : nullptr;
  if (!status) return -EBADF;
  // Settled before the real open, which on a device or FIFO can have effects of its own.
  if (!S_ISREG(status->stx_mode) && !S_ISDIR(status->stx_mode)) return -EINVAL;
  // For path_ on descriptor 7 this opens the entry "7", which leads to the pinned node even if its
  // name has since been moved or reused, so no comparison is needed.
  if (int descriptors = descriptorDirectory(); descriptors >= 0) {
    *fd = zelnor::Fd(openat(descriptors, std::to_string(path_.Get()).c_str(), kReadFlags));
    return fd->Valid() ? 0 : -errno;
  }
  *fd = zelnor::Fd(openat(dirFd_, name_.c_str(), kReadFlags | (followed_ ? 0 : O_NOFOLLOW)));
  if (!fd->Valid()) return -errno;
  struct statx opened;
  // Opening by name may have reached a different node, so the new descriptor is compared with the
  // pinned status before the caller may keep it.
  if (statx(fd->Get(), "", AT_EMPTY_PATH, STATX_TYPE | STATX_INO, &opened) != 0) return -errno;
  if (!isSameNode(opened, *status)) {
    fd->Reset();
    return -ESTALE;
  }
  return 0;
}

BNode::BNode(int dirFd, const char* name) {
  dirFd_ = dirFd;
  name_ = name;
  init_ = Statx() ? 0 : statError_;
}

BNode::BNode(int dirFd, const char* name, const struct statx& status) {
  dirFd_ = dirFd;
  name_ = name;
  AdoptStatx(status);
  init_ = 0;
}

int BNode::GetStat(struct stat* status) {
  const struct statx* st = Statx();
  if (!st) return statError_;
  *status = {};
  // Fields not assigned below, such as st_blksize, stay zero.
  NodeId node = NodeId::Of(*st);
  status->st_dev = node.device;
  status->st_ino = node.inode;
  status->st_mode = st->stx_mode;
  status->st_nlink = st->stx_nlink;
  status->st_uid = st->stx_uid;
  status->st_gid = st->stx_gid;
  status->st_rdev = makedev(st->stx_rdev_major, st->stx_rdev_minor);
  status->st_size = static_cast<off_t>(st->stx_size);
  status->st_blocks = static_cast<blkcnt_t>(st->stx_blocks);
  status->st_atim = {static_cast<time_t>(st->stx_atime.tv_sec), st->stx_atime.tv_nsec};
  status->st_mtim = {static_cast<time_t>(st->stx_mtime.tv_sec), st->stx_mtime.tv_nsec};
  status->st_ctim = {static_cast<time_t>(st->stx_ctime.tv_sec), st->stx_ctime.tv_nsec};
  return 0;
}

void BNode::Unset() {
  Clear();
  init_ = -ENOENT;
  followed_ = false;
  ForgetXattrs();
  plainWritten_.clear();
}

// Forgets only what was read. plainWritten_ records writes and must outlast this: without it,
// WriteAttr could replace a plain xattr it had stored earlier with a typed attribute of the same
// name.
void BNode::ForgetXattrs() {
  listed_ = false;
  xattrNames_.clear();
  cursor_ = 0;
  typedPass_ = false;
  current_ = {};
  valueOf_.clear();
  value_.clear();
}

int BNode::Lock() {
  if (!fd_.Valid()) return -EBADF;
  // Does not wait: a lock held elsewhere gives -EWOULDBLOCK at once.
  return flock(fd_.Get(), LOCK_EX | LOCK_NB) < 0 ? -errno : 0;
}

int BNode::Unlock() {
  if (!fd_.Valid()) return -EBADF;
  return flock(fd_.Get(), LOCK_UN) < 0 ? -errno : 0;
}

int BNode::ListXattrs() {
  // A failure is remembered like a success, so later callers get the same error without another
  // system call.
  if (listed_) return listError_;
  listed_ = true;
  xattrNames_.resize(1024);
  for (;;) {
    ssize_t size = fd_.Valid() ? flistxattr(fd_.Get(), xattrNames_.data(), xattrNames_.size())
                               : ListXattrsByPath(xattrNames_.data(), xattrNames_.size());
    if (size >= 0) {
      xattrNames_.resize(static_cast<size_t>(size));
      return listError_ = 0;
    }
    if (errno == ENOTSUP) {  // a file system without xattrs: a node without attributes
      xattrNames_.clear();
      return listError_ = 0;
    }
    if (errno != ERANGE) {
      xattrNames_.clear();
      return listError_ = -errno;
    }
    ssize_t needed = fd_.Valid() ? flistxattr(fd_.Get(), nullptr, 0) : ListXattrsByPath(nullptr, 0);
    if (needed < 0) return listError_ = -errno;
    // The spare 256 bytes allow for names added between asking the size and listing again; if they
    // are not enough, the loop goes round once more.
    xattrNames_.resize(static_cast<size_t>(needed) + 256);
  }
}

// 1 when listed, 0 when not, -1 when the list cannot be had; callers must keep the last two apart.
int BNode::KnownXattr(const char* name) {
  if (ListXattrs() != 0) return -1;
  // Steps from name to name over the NUL: in "user.a", "user.bc" the second starts at 7.
  for (size_t at = 0; at < xattrNames_.size(); at += std::strlen(&xattrNames_[at]) + 1)
    if (std::strcmp(&xattrNames_[at], name) == 0) return 1;
  return 0;
}

// Leans towards true: an unreadable list counts as a possible ACL, and so does any name of the
// system namespace.
bool BNode::MayHaveAcl() {
  if (ListXattrs() != 0) {
    listed_ = false;  // the copy of the attributes lists them again, and reports what it finds
    return true;
  }
  for (size_t at = 0; at < xattrNames_.size(); at += std::strlen(&xattrNames_[at]) + 1)
    if (std::strncmp(&xattrNames_[at], "system.", 7) == 0) return true;
  return false;
}

int BNode::LoadValue(const Attribute& attribute) {
  if (valueOf_ == attribute.xattr) return 0;
  // Cleared before the fetch, so that a failed one cannot leave value_ passing for the earlier
  // xattr's value.
  valueOf_.clear();
  int result = GetXattr(attribute.xattr.c_str(), &value_);
  if (result == 0) valueOf_ = attribute.xattr;
  return result;
}

bool BNode::NextInPass(char* name) {
  attributes::XattrKind wanted =
      typedPass_ ? attributes::XattrKind::kTyped : attributes::XattrKind::kPlain;
  while (cursor_ < xattrNames_.size()) {
    const char* xattr = &xattrNames_[cursor_];
    // Moved on before the filters, so a name passed over is not met again in this pass.
    cursor_ += std::strlen(xattr) + 1;
    if (attributes::classify(xattr) != wanted) continue;
    current_ = {xattr, xattr, false};
    if (typedPass_) {
      std::string decoded;
      attributes::decodeName(current_.xattr.substr(attributes::kTypedPrefix.size()), &decoded);
      // A value too short for its type code is carried as a plain xattr. One that cannot be read
      // now keeps its attribute's name: reading it again succeeds or reports the failure.
      int loaded = LoadValue(current_);
      if (loaded != 0 || value_.size() >= attributes::kTypeCodeSize)
        current_ = {decoded, current_.xattr, true};
    }
    // The caller's buffer holds B_ATTR_NAME_LENGTH bytes including the NUL; a name that does not
    // fit is passed over.
    if (current_.name.size() >= B_ATTR_NAME_LENGTH) continue;
    std::memcpy(name, current_.name.c_str(), current_.name.size() + 1);
    return true;
  }
  return false;
}

int BNode::GetNextAttrName(char* name) {
  if (int result = ListXattrs(); result != 0) return result;
  // The plain xattrs come first: a typed attribute of type 'XATR' that shares its name with one of
  // them is then written after it, and WriteAttr keeps both.
  while (!NextInPass(name)) {
    // The end of the plain pass restarts the list for the typed one; only the end of that is the
    // end of the enumeration, and further calls keep returning -ENOENT.
    if (typedPass_) return -ENOENT;
    typedPass_ = true;
    cursor_ = 0;
  }
  return 0;
}

int BNode::FindAttribute(const char* name) {
  // More than a shortcut: a plain and a typed attribute may share a name, and this answers for the
  // one just enumerated, where the search below would find the plain one first.
  if (current_.name == name && !current_.xattr.empty()) return 0;
  if (int result = ListXattrs(); result != 0) return result;
  // The search runs on the enumeration's own cursor and pass, which are put back afterwards so
  // that a lookup does not disturb a walk in progress.
  size_t saved = cursor_;
  bool savedPass = typedPass_;
  cursor_ = 0;
  typedPass_ = false;
  char listed[B_ATTR_NAME_LENGTH];
  int result;
  while ((result = GetNextAttrName(listed)) == 0 && current_.name != name) {
  }
  cursor_ = saved;
  typedPass_ = savedPass;
  return result == 0 ? 0 : -ENODATA;
}

int BNode::GetAttrInfo(const char* name, attr_info* info) {
  if (int result = FindAttribute(name); result != 0) return result;
  if (int result = LoadValue(current_); result != 0) return result;
  if (current_.typed) {
    if (value_.size() < attributes::kTypeCodeSize) return -EIO;  // shortened since it was listed
    info->type = attributes::decodeTypeCode(reinterpret_cast<const unsigned char*>(value_.data()));
    info->size = static_cast<off_t>(value_.size() - attributes::kTypeCodeSize);
  } else {
    info->type = attributes::kPlainType;
    info->size = static_cast<off_t>(value_.size());
  }
  return 0;
}

ssize_t BNode::ReadAttr(const char* name, uint32_t, off_t offset, void* buffer, size_t size) {
  if (int result = FindAttribute(name); result != 0) return result;
  if (int result = LoadValue(current_); result != 0) return result;
  // Offsets count from behind the type code. For a typed value of 10 bytes, offset 2 starts at
  // byte 6, and a request for 100 returns 4.
  size_t start = current_.typed ? attributes::kTypeCodeSize : 0;
  if (offset < 0) return -EINVAL;
  start += static_cast<size_t>(offset);
  if (start >= value_.size()) return 0;
  size_t count = std::min(size, value_.size() - start);
  std::memcpy(buffer, value_.data() + start, count);
  return static_cast<ssize_t>(count);
}

ssize_t BNode::WriteAttr(const char* name, uint32_t type, off_t offset, const void* buffer,
                         size_t size) {
  // An xattr is set as a whole, so a write further in cannot be expressed.
  if (offset != 0) return -EINVAL;
  // A second attribute that would be the same plain xattr is the source's typed one of that name:
  // it keeps its typed form, so that neither replaces the other.
  bool plain = attributes::isPlainWrite(name, type, size) &&
               std::find(plainWritten_.begin(), plainWritten_.end(), name) == plainWritten_.end();
  int result;
  if (plain) {
    result = SetXattr(name, buffer, size);
    // Noted only after success: a failed write leaves the plain name free for the next attribute.
    if (result == 0) plainWritten_.emplace_back(name);
  } else {
    std::string value(attributes::kTypeCodeSize + size, '\0');
    attributes::encodeTypeCode(type, reinterpret_cast<unsigned char*>(value.data()));
    // An empty attribute may come with a null buffer, which memcpy must not be given even for zero
    // bytes.
    if (size > 0) std::memcpy(value.data() + attributes::kTypeCodeSize, buffer, size);
    result = SetXattr(attributes::typedXattrName(name).c_str(), value.data(), value.size());
  }
  // Counts the caller's bytes only, without the type code put before them.
  return result < 0 ? result : static_cast<ssize_t>(size);
}

int BNode::GetAcl(const char* kind, std::string* acl) {
  // Only a definite absence is answered from the list; when listing failed, the xattr itself is
  // asked for.
  if (KnownXattr(kind) == 0) return -ENODATA;
  return GetXattr(kind, acl);
}

int BNode::SetAcl(const char* kind, const std::string& acl) {
  return SetXattr(kind, acl.data(), acl.size());
}

int BNode::RemoveAcl(const char* kind) {
  int result = fd_.Valid() ? fremovexattr(fd_.Get(), kind) : RemoveXattrByPath(kind);
  // An ACL that was not there counts as removed.
  return result == 0 || errno == ENODATA ? 0 : -errno;
}

std::vector<std::string> BNode::MetadataXattrNames() {
  std::vector<std::string> names;
  // A failed listing gives the same empty result as a node without such xattrs.
  if (ListXattrs() != 0) return names;
  for (size_t at = 0; at < xattrNames_.size(); at += std::strlen(&xattrNames_[at]) + 1)
    if (attributes::isMetadataXattr(&xattrNames_[at])) names.emplace_back(&xattrNames_[at]);
  return names;
}

}  // namespace zelnor
