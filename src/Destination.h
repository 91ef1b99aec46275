// What stands at a destination name, what a copy that is to take it is given, and the directory
// it is made in.
#pragma once

#include <sys/stat.h>

#include <string>

#include "JobRunner.h"
#include "Location.h"
#include "storage/Fd.h"
#include "storage/StagedCopy.h"

namespace zelnor {

struct Options;
class Run;

// What stands at a destination's name when a copy is to take it.
struct AtName {
  bool exists = false;    // something stands at the name, a link leading nowhere too
  bool found = false;     // it leads to a node (through links, where they are followed)
  struct stat own {};     // the node at the name itself
  struct stat target {};  // where it leads, when found
  bool IsRealDirectory() const { return exists && S_ISDIR(own.st_mode); }
  bool IsLink() const { return exists && S_ISLNK(own.st_mode); }
  // The name as a link staged for it finds it.
  StagedCopy::Name StagedName() const {
    return exists ? StagedCopy::Name::kTaken : StagedCopy::Name::kFree;
  }
};

// A node other than a directory on its way to its destination's name, with what stands there
// now, as the copies of files, links and hard links take it (the leaf copy of LeafCopy.h makes
// one once it has tested what stands there).
struct LeafAtName {
  Run& run;
  const Location& source;
  const Location& destination;
  const AtName& existing;   // what stands at the destination's name
  TransferBuffers buffers;  // what its data may go through (JobRunner.h)
};

// What stands at the destination. An operand's copy is looked at through a link, as its user
// named it; inside a tree a link is taken as the node it is, never followed.
AtName inspectDestination(const Location& destination);

// Whether the node at the destination is a copy this run has put in place. Known under -b only,
// where replacing it would replace the backup made just before with the run's own copy.
bool placedByThisRun(Run& run, const AtName& existing);

// The directory a destination is made in, and the destination's name there.
struct Parent {
  zelnor::Fd owned;  // open only when the name had to be split
  int fd = -1;       // -1 when the directory cannot be opened
  int error = 0;     // then why, as -errno
  const char* leaf = nullptr;
  std::string leafStorage;
};
void openParent(const Location& destination, Parent* parent);

}  // namespace zelnor
