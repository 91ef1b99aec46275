// Moving a node's metadata onto its copy. Neither function reports anything: a value that cannot
// be set (an owner an ordinary user may not give away) is passed over, and the rest still runs.
#pragma once

#include "storage/BNode.h"

namespace zelnor {

// Owner and group, then the permission bits (a change of owner clears set-ID bits), then the
// access ACL, which carries the group bits as its mask.
void copyPermissions(BNode& from, BNode& to);

// Creation, modification and access times.
void preserveTime(BStatable& from, BStatable& to);
// The same in two steps: the creation time, then the modification and access times.
void preserveCreationTime(BStatable& from, BStatable& to);
void preserveOtherTimes(BStatable& from, BStatable& to);

}  // namespace zelnor
