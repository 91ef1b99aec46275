// BStatable is what every node object shares: where the node is, its status, and the owner,
// group, permission and time accessors. A node is reached through its own open descriptor when it
// has one, else by name relative to a directory descriptor without following a final link. A node
// opened only to be looked at (BNode::Open) holds a descriptor of the node itself, which gives its
// status, and its xattrs through that descriptor's link in /proc.
//
// The status is read once, at the first question, and kept: the times a copy is given are those
// the source had before its data was read.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <string>

#include "storage/Fd.h"

namespace zelnor {

class BStatable {
 public:
  BStatable(const BStatable&) = delete;
  BStatable& operator=(const BStatable&) = delete;
  virtual ~BStatable() = default;

  // Each returns 0 or -errno.
  int GetOwner(uid_t* owner);
  int SetOwner(uid_t owner);
  int GetGroup(gid_t* group);
  int SetGroup(gid_t group);
  // Owner and group in one call, none when the node is known to have them already; where that
  // is refused, SetOwner and SetGroup apart may still give one of them.
  int SetOwnership(uid_t owner, gid_t group);
  // Tells a node just made who owns it, so that giving it the same owner costs nothing.
  void AssumeOwnership(uid_t owner, gid_t group);
  int GetPermissions(mode_t* permissions);
  // Sets the low twelve mode bits; none when the node is known to have them already.
  int SetPermissions(mode_t permissions);
  // Tells a node just made what its permission bits are, so that giving it the same costs
  // nothing.
  void AssumePermissions(mode_t permissions);
  // The kept creation time if the node has one, else its birth time, else its modification time.
  int GetCreationTime(struct timespec* time);
  int SetCreationTime(const struct timespec& time);
  // Whether the node has a creation time of its own, kept or of birth, rather than showing its
  // modification time for one.
  bool HasOwnCreationTime();
  int GetModificationTime(struct timespec* time);
  // Leaves the access time as it is.
  int SetModificationTime(const struct timespec& time);
  int GetAccessTime(struct timespec* time);
  // Leaves the modification time as it is.
  int SetAccessTime(const struct timespec& time);
  // Both times in one call.
  int SetModificationAndAccessTime(const struct timespec& modification,
                                   const struct timespec& access);

  // The node's status as statx reported it; nullptr when it cannot be read.
  const struct statx* Statx();
  // Takes another object's status as this node's own, for a descriptor opened on that very node.
  void AdoptStatx(const struct statx& status);
  // Reads the status again, as it is now: 0 or -errno.
  int Restat();
  int Fd() const { return fd_.Get(); }

 protected:
  BStatable() = default;
  BStatable(BStatable&&) = default;
  BStatable& operator=(BStatable&&) = default;

  // Reads an xattr of the node into value; 0 or -errno (-ENODATA when it has none).
  int GetXattr(const char* name, std::string* value);
  int SetXattr(const char* name, const void* value, size_t size);
  // Whether the node is known to have an xattr of that name without asking the file system:
  // 1 yes, 0 no, -1 not known.
  virtual int KnownXattr(const char* name);
  // The xattr calls of a node without a descriptor to read through; each returns what the call
  // returns, errno set on failure.
  ssize_t GetXattrByPath(const char* name, void* value, size_t size) const;
  ssize_t ListXattrsByPath(char* list, size_t size) const;
  int SetXattrByPath(const char* name, const void* value, size_t size) const;
  int RemoveXattrByPath(const char* name) const;
  void Clear();
  // A symbolic link reached by name: Linux keeps no user xattrs on links.
  bool IsLinkByName();

  int dirFd_ = AT_FDCWD;
  std::string name_;
  zelnor::Fd fd_;
  zelnor::Fd path_;    // of the node itself (O_PATH), when it was opened so
  int statError_ = 1;  // 1: not read yet
  bool ownershipKnown_ = false;
  uid_t knownOwner_ = 0;
  gid_t knownGroup_ = 0;
  bool permissionsKnown_ = false;
  mode_t knownPermissions_ = 0;
  struct statx stat_ {};
};

}  // namespace zelnor
