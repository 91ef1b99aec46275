// Directory trees under -r. The walk runs on the calling thread and decides everything in its
// order: which entries, which names, which messages. Entries that are not directories are
// copied as jobs (Workers.h); a directory keeps both of its sides open until its last entry is
// done, then gets its mode and times and passes its result up.
#pragma once

#include <functional>

#include "Copy.h"
#include "Destination.h"
#include "storage/BNode.h"

namespace zelnor {

class DirectoryCopy;

// Whether a directory would be copied into its own tree: it is one this run has made (reached
// again through a mount of the destination), or, for an operand, its named destination lies in
// its tree.
bool copiesIntoItself(BNode& node, const Location& destination, bool operand);

// Copies the directory node with its tree to destination. For an operand (parent nullptr) the
// result comes once the whole tree is done: 1 when the directory or anything below it failed.
// For an entry it is 1 only when the directory itself failed; the rest reaches parent.
int copyDirectory(BNode& node, const Location& source, const Location& destination,
                  const Destination& existing, DirectoryCopy* parent);

// Copies an entry that is not a directory: at once without workers, else as a job among those
// of its neighbours in the walk. Its result reaches parent.
void copyInto(DirectoryCopy* parent, std::function<int()> job);

}  // namespace zelnor
