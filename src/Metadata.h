// Moving a node's metadata onto its copy. Each step returns what it could not set, named for the
// message "Zelnor: %s cannot set its %s" ("owner", "times", ...), with the reason the system gave
// for the reason line that follows it; or nothing, a failure that tests false. What the caller
// may not set (an owner an ordinary user cannot give away, a capability or a trusted xattr
// without the privilege, a label the security module turns away) and what the file system does
// not keep are passed over without a word; the rest still runs.
#pragma once

#include <string>

#include "storage/BNode.h"

namespace zelnor {

struct MetadataFailure {
  std::string what;  // empty when nothing failed
  int error = 0;     // an errno value or its negative; 0 when the system gave no reason

  explicit operator bool() const { return !what.empty(); }
};

// Owner and group, then the access ACL, then the permission bits (a change of owner clears set-ID
// bits), whose group bits become the ACL's mask.
MetadataFailure copyPermissions(BNode& from, BNode& to);

// Owner and group alone, for a symbolic link, whose permission bits mean nothing.
MetadataFailure copyOwnership(BNode& from, BNode& to);

// Removes from to an ACL of that kind (attributes::kAccessAclName or kDefaultAclName) that it
// inherited from its directory but from does not have, so that the copy gives nobody rights its
// source never gave.
MetadataFailure dropInheritedAcl(BNode& from, BNode& to, const char* kind);
// The default ACL of a directory: the source's, or none (removing the one it inherited).
MetadataFailure copyDefaultAcl(BNode& from, BNode& to, bool inherited);

// The security and trusted xattrs, byte for byte, the capability last: giving the copy its owner
// or its data clears a capability, so this comes after both.
MetadataFailure copyMetadataXattrs(BNode& from, BNode& to);

// Creation, modification and access times.
MetadataFailure preserveTime(BStatable& from, BStatable& to);
// Whether to has from's creation, modification and access times already, as its status reads
// now.
bool haveSameTimes(BStatable& from, BStatable& to);
// The same in two steps: the creation time, then the modification and access times.
MetadataFailure preserveCreationTime(BStatable& from, BStatable& to);
MetadataFailure preserveOtherTimes(BStatable& from, BStatable& to);

}  // namespace zelnor
