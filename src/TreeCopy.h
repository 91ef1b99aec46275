// Directory trees under -r. The walk runs on the calling thread and decides everything in its
// order: which entries, which names, which messages. It opens, checks and copies each
// subdirectory itself; the entries that are not directories it hands to jobs (EntryJobs.h) by
// their names, which copy them as the leaf copy does (LeafCopy.h). A directory holds both of its
// sides (OpenDirectories.h) until its last entry is done, then gets its mode and times and passes
// its result up (DirectoryCopy.h).
#pragma once

#include "Location.h"
#include "storage/BNode.h"

namespace zelnor {

class Run;

// Copies the directory node, an operand opened from source, with its whole tree to destination,
// named as the copy of the operand: 0, or 1 when the directory or anything below it failed,
// after the messages.
int copyTree(Run& run, BNode& node, const Location& source, const Location& destination);

}  // namespace zelnor
