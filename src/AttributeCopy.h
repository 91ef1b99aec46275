// The attributes of a node, typed and plain, copied whole onto its copy under the same names and
// types, each value through a buffer of its own size.
#pragma once

#include "Messages.h"
#include "storage/BNode.h"

namespace zelnor {

// 0, or 1 after the message of the first failure (announce printed first), which ends the copy:
// later attributes are not attempted.
int copyAttributes(BNode& from, BNode& to, const char* sourcePath, Announcement& announce);

}  // namespace zelnor
