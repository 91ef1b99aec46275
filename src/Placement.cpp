#include "Placement.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "Messages.h"
#include "Run.h"
#include "storage/NodeId.h"
#include "storage/TreeRemoval.h"

namespace zelnor {

namespace {

// One staged copy on its way to its name.
struct Placing {
  Run& run;
  StagedCopy& staged;
  const Parent& parent;
  const AtName& existing;
  int error = 0;  // the -errno of a failure, where one caused it
};

// Commits the copy with placement, and tells what that did.
Placed commit(Placing& placing, StagedCopy::Placement placement) {
  using enum StagedCopy::Placement;
  std::string backupLeaf;
  if (placement == kBackup) backupLeaf = std::string(placing.parent.leaf) + ".bak";
  int result = placing.staged.Commit(placing.parent.leaf, placement, backupLeaf.c_str());
  if (result == StagedCopy::kCloseFailed) {
    placing.error = placing.staged.CloseError();
    return Placed::kNotWritten;
  }
  placing.error = result;
  switch (placement) {
    case kNew:
      return result == 0 ? Placed::kNew : Placed::kNotCreated;
    case kReplace:
      return result == 0 ? Placed::kRemoved : Placed::kNotRemoved;
    case kBackup:
      return result == 0 ? Placed::kBackedUp : Placed::kNotRenamed;
  }
  return Placed::kNotCreated;
}

void rememberPlaced(Run& run, const Parent& parent) {
  struct stat placed;
  // Should the name be gone already, there is nothing of this run's left to protect.
  if (fstatat(parent.fd, parent.leaf, &placed, AT_SYMLINK_NOFOLLOW) == 0)
    run.PlacedCopies().Add(NodeId::Of(placed));
}

// Gives the finished copy its name, making room for it only now.
Placed place(Placing& placing) {
  using enum StagedCopy::Placement;
  const bool backup = placing.run.options.backup;
  const AtName& existing = placing.existing;
  if (!backup && existing.IsRealDirectory())
    if (int removed = removeTree(placing.parent.fd, placing.parent.leaf); removed != 0) {
      placing.error = removed;
      return Placed::kNotRemoved;
    }
  Placed placed = commit(placing, !existing.exists ? kNew : backup ? kBackup : kReplace);
  if (backup && !isFailure(placed)) rememberPlaced(placing.run, placing.parent);
  return placed;
}

// Gives up a copy that did not get its name, once its failure is reported: result, after the
// message of a temporary name that could not be removed.
int discard(StagedCopy& staged, const Location& destination, int result) {
  std::string name = staged.TemporaryName();  // staged has none once discarded
  int error = staged.Discard();
  if (error == 0) return result;
  const char* slash = std::strrchr(destination.path, '/');
  std::string path = (slash ? std::string(destination.path, slash + 1) : std::string()) + name;
  sayFailure(error, path.c_str(), "Zelnor: %s cannot be removed\n", path.c_str());
  return result;
}

}  // namespace

int placeStaged(const LeafAtName& leaf, CopyToPlace& copy) {
  Parent parent;
  openParent(leaf.destination, &parent);
  StagedCopy staged = copy.Stage(parent.fd);
  if (int error = parent.error != 0 ? parent.error : staged.InitCheck(); error != 0)
    return copy.NotStaged(error);
  if (copy.Complete(staged, parent) != 0) return discard(staged, leaf.destination, 1);
  Placing placing{.run = leaf.run, .staged = staged, .parent = parent, .existing = leaf.existing};
  Placed placed = place(placing);
  if (isFailure(placed)) {
    int result = copy.NotPlaced(placed, placing.error);
    return discard(staged, leaf.destination, result);
  }
  (void)reportPlacement(leaf.run.options, placed, leaf.destination, 0);  // in place: 0
  return copy.Finish(parent, placed);
}

Placed stagingFailure(const Options& options, const AtName& existing) {
  if (!existing.exists) return Placed::kNotCreated;
  return options.backup ? Placed::kNotRenamed : Placed::kNotRemoved;
}

int reportPlacement(const Options& options, Placed placed, const Location& destination, int error) {
  const char* path = destination.path;
  switch (placed) {
    case Placed::kNew:
      return 0;
    case Placed::kRemoved:
      if (options.verbose) say("%s is removed\n", path);
      return 0;
    case Placed::kBackedUp:
      if (options.verbose) say("%s is backed up\n", path);
      return 0;
    case Placed::kNotCreated:
      sayFailure(error, path, "Zelnor: %s cannot be created\n", path);
      return 1;
    case Placed::kNotRemoved:
      sayFailure(error, path, "Zelnor: %s cannot be removed\n", path);
      return 1;
    case Placed::kNotRenamed:
      sayFailure(error, path, "Zelnor: renaming from %s to %s.bak failed\n", path, path);
      return 1;
    case Placed::kNotWritten:
      sayFailure(error, path, "Zelnor: %s write error\n", path);
      return 1;
  }
  return 1;
}

}  // namespace zelnor
