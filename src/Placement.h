// The one way a file, a symbolic link or a hard link takes its destination's name. The directory
// it goes into is opened, the copy is staged there beside the name and completed, and only then
// given the name, room being made for it at that moment: the old node at the name is replaced in
// one rename, moved to the ".bak" name under -b, or removed with its tree first when it is a real
// directory. Under -b the placed copy is remembered, so that the run never replaces it with
// another copy of its own. A copy that fails before it has its name is discarded once its
// failure is reported. The kinds differ only in what they stage and what they say (CopyToPlace).
#pragma once

#include "Destination.h"
#include "storage/StagedCopy.h"

namespace zelnor {

struct Options;

// What placing a copy did, or where it failed.
enum class Placed {
  kNew,         // the name was free
  kRemoved,     // the copy replaced the old node at the name
  kBackedUp,    // the old node has the ".bak" name now
  kNotCreated,  // the free name could not be given to the copy
  kNotRemoved,  // the old node could not be replaced
  kNotRenamed,  // the old node could not be moved to the ".bak" name
  kNotWritten,  // closing the copy reported lost data
};
inline bool isFailure(Placed placed) { return placed >= Placed::kNotCreated; }

// A kind of copy as placeStaged takes it to its name, one step after the other; each step prints
// its own messages.
class CopyToPlace {
 public:
  // The copy, staged in the directory open as dirFd.
  virtual StagedCopy Stage(int dirFd) = 0;
  // The result of a copy that could not be staged, error (a -errno) telling why: 1 after the
  // message, or -1 for a source that is to be copied another way.
  virtual int NotStaged(int error) = 0;
  // Completes the staged copy before it takes the name: 0, or 1 after the message.
  virtual int Complete(StagedCopy& staged, const Parent& parent) = 0;
  // The result of a copy that did not get the name, failed telling where, error (a -errno, or
  // 0) why: as NotStaged's.
  virtual int NotPlaced(Placed failed, int error) = 0;
  // What is left to do once the copy has its name at parent, after what -v tells of the old node
  // placed replaced: 0, or 1 after the message.
  virtual int Finish(const Parent& parent, Placed placed) = 0;

 protected:
  ~CopyToPlace() = default;
};

// Takes copy to leaf's destination: the result of the last of its steps that ran.
int placeStaged(const LeafAtName& leaf, CopyToPlace& copy);

// The failure of a copy that could not even be staged beside what stands at its name.
Placed stagingFailure(const Options& options, const AtName& existing);

// Prints a failed placement's message, with error (a -errno, or 0) as its reason, or under -v
// what a placement did to the old destination; 0 when the copy is in place, else 1.
int reportPlacement(const Options& options, Placed placed, const Location& destination, int error);

}  // namespace zelnor
