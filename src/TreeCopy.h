// Directory trees under -r: the directory branch of copy() makes or reuses the destination
// directory and walks the source with recursiveCopy, which copies each entry into it.
#pragma once

#include "Copy.h"
#include "Destination.h"
#include "storage/BDirectory.h"
#include "storage/BNode.h"

namespace zelnor {

// Whether the named destination of a directory lies in that directory's own tree.
bool copiesIntoItself(BNode& node, const Location& destination);

// Copies the directory node with its tree to destination; 1 when the directory or anything
// below it failed.
int copyDirectory(BNode& node, const Location& source, const Location& destination,
                  const Destination& existing);

// Copies each entry of the open directory from into the open directory to; 1 when any failed.
int recursiveCopy(BDirectory& from, const Location& source, BDirectory& to,
                  const Location& destination, bool fresh);

}  // namespace zelnor
