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

// What a file's copy is told besides its leaf, each when given.
struct FileCopyNotes {
  // The text of the link followed to the file, announced under -v once room is made or just
  // before a failure.
  const std::string* traverse = nullptr;
  FirstCopy* first = nullptr;  // learns where the copy of a first name was placed
};

// node is the node whose data is copied, opened by BNode::Open (for a link followed, what it
// leads to), closed here once the file is opened. 0 or 1.
int copyFile(const LeafAtName& leaf, BNode& node, const FileCopyNotes& notes);

}  // namespace zelnor
