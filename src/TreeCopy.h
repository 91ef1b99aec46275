// Directory trees under -r. The walk starts on the calling thread and decides everything in its
// order: which entries, which names, which messages. It opens, checks and copies each
// subdirectory itself, or, where the copy of the directory it walks was there already and a
// worker would take the subdirectory sooner, hands its tree to a job that walks it in its place
// in that order (the messages, and the names of files kept together, come out as they would
// from one walk); the entries that are not directories it hands to jobs (EntryJobs.h) by their
// names, which copy them as the leaf copy does (LeafCopy.h). A directory holds both of its sides
// (OpenDirectories.h) until its last entry is done, then gets its mode and times and passes its
// result up (DirectoryCopy.h).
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
