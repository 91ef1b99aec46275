// The copy of a regular file, or of the file a symbolic link leads to: data, attributes,
// owner, group, permissions and, under -p, times, all into a staged copy that takes the
// destination's place only when it is complete.
#pragma once

#include <string>

#include "Destination.h"
#include "HardLinks.h"
#include "Location.h"
#include "storage/BNode.h"

namespace zelnor {

class Run;

// node is the node whose data is copied, opened by BNode::Open (for a link followed, what it
// leads to), closed here once the file is opened. traverse, when given, is the
// link text announced under -v once room is made or just before a failure; first, when given,
// learns where the copy of a first name was placed. 0 or 1.
int copyFile(Run& run, BNode& node, const Location& source, const Location& destination,
             const AtName& existing, const std::string* traverse, FirstCopy* first = nullptr);

}  // namespace zelnor
