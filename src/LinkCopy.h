// A source that is a symbolic link: recreated with the very same text under -d, else followed to
// the file it leads to.
#pragma once

#include "Destination.h"
#include "Location.h"
#include "storage/BNode.h"

namespace zelnor {

// node is the link; target, without -d, what it leads to (BNode::Open, following it).
int copyLink(const LeafAtName& leaf, BNode&& node, BNode& target);

}  // namespace zelnor
