// Moving a node's metadata onto its copy. Each step returns what it could not set, named for the
// message "Zelnor: %s cannot set its %s" ("owner", "times", ...), or an empty text. What the
// caller may not set (an owner an ordinary user cannot give away, a capability or a trusted
// xattr without the privilege, a label the security module turns away) and what the file system
// does not keep are passed over without a word; the rest still runs.
#pragma once

#include <string>

#include "storage/BNode.h"

namespace zelnor {

// Owner and group, then the access ACL, then the permission bits (a change of owner clears set-ID
// bits), whose group bits become the ACL's mask.
std::string copyPermissions(BNode& from, BNode& to);

// Owner and group alone, for a symbolic link, whose permission bits mean nothing.
std::string copyOwnership(BNode& from, BNode& to);

// Removes from to an ACL of that kind (attributes::kAccessAclName or kDefaultAclName) that it
// inherited from its directory but from does not have, so that the copy gives nobody rights its
// source never gave.
std::string dropInheritedAcl(BNode& from, BNode& to, const char* kind);
// The default ACL of a directory: the source's, or none (removing the one it inherited).
std::string copyDefaultAcl(BNode& from, BNode& to, bool inherited);

// The security and trusted xattrs, byte for byte, the capability last: giving the copy its owner
// or its data clears a capability, so this comes after both.
std::string copyMetadataXattrs(BNode& from, BNode& to);

// Creation, modification and access times.
std::string preserveTime(BStatable& from, BStatable& to);
// Whether to has from's creation, modification and access times already, as its status reads
// now.
bool haveSameTimes(BStatable& from, BStatable& to);
// The same in two steps: the creation time, then the modification and access times.
std::string preserveCreationTime(BStatable& from, BStatable& to);
std::string preserveOtherTimes(BStatable& from, BStatable& to);

}  // namespace zelnor
