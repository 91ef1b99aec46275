#include "Destination.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "Messages.h"
#include "Run.h"
#include "storage/NodeId.h"
#include "storage/TreeRemoval.h"

namespace zelnor {

AtName inspectDestination(const Location& destination) {
  AtName d;
  if (fstatat(destination.dirFd, destination.name, &d.own, AT_SYMLINK_NOFOLLOW) < 0) return d;
  d.exists = true;
  bool inTree = !destination.IsOperand();
  if (!S_ISLNK(d.own.st_mode) || inTree) {
    d.found = true;
    d.target = d.own;
  } else {
    d.found = fstatat(destination.dirFd, destination.name, &d.target, 0) == 0;
  }
  return d;
}

void openParent(const Location& destination, Parent* parent) {
  const char* slash = std::strrchr(destination.name, '/');
  if (!slash) {
    parent->fd = destination.dirFd;
    parent->leaf = destination.name;
    return;
  }
  // The parent of "/name" is the root. Made in one piece: assigning "/" to the empty string
  // makes GCC 12 at -O3 warn of an overlap that cannot happen (-Wrestrict).
  std::string directory =
      slash == destination.name
          ? std::string("/")
          : std::string(destination.name, static_cast<size_t>(slash - destination.name));
  parent->owned =
      Fd(openat(destination.dirFd, directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  parent->fd = parent->owned.Get();  // -1 when it cannot be opened: then nothing can be made
  if (parent->fd < 0) parent->error = -errno;
  parent->leafStorage = slash + 1;
  parent->leaf = parent->leafStorage.c_str();
}

Placed stagingFailure(const Options& options, const AtName& existing) {
  if (!existing.exists) return Placed::kNotCreated;
  return options.backup ? Placed::kNotRenamed : Placed::kNotRemoved;
}

namespace {

Placed commit(StagedCopy& staged, const char* name, StagedCopy::Placement placement,
              const char* backupName, Placed placed, Placed failed, int* error) {
  int result = staged.Commit(name, placement, backupName);
  if (result == StagedCopy::kCloseFailed) {
    *error = staged.CloseError();
    return Placed::kNotWritten;
  }
  if (result == 0) return placed;
  *error = result;
  return failed;
}

void rememberPlaced(Run& run, const Parent& parent) {
  struct stat placed;
  // Should the name be gone already, there is nothing of this run's left to protect.
  if (fstatat(parent.fd, parent.leaf, &placed, AT_SYMLINK_NOFOLLOW) == 0)
    run.PlacedCopies().Add(NodeId::Of(placed));
}

Placed placeBackedUp(Run& run, StagedCopy& staged, const Parent& parent, const AtName& existing,
                     int* error) {
  using enum StagedCopy::Placement;
  Placed placed;
  if (!existing.exists) {
    placed = commit(staged, parent.leaf, kNew, nullptr, Placed::kNew, Placed::kNotCreated, error);
  } else {
    std::string backupLeaf = std::string(parent.leaf) + ".bak";
    placed = commit(staged, parent.leaf, kBackup, backupLeaf.c_str(), Placed::kBackedUp,
                    Placed::kNotRenamed, error);
  }
  if (!isFailure(placed)) rememberPlaced(run, parent);
  return placed;
}

}  // namespace

bool placedByThisRun(Run& run, const AtName& existing) {
  return existing.exists && run.PlacedCopies().Contains(NodeId::Of(existing.own));
}

Placed placeCopy(Run& run, StagedCopy& staged, const Parent& parent, const AtName& existing,
                 int* error) {
  using enum StagedCopy::Placement;
  *error = 0;
  if (run.options.backup) return placeBackedUp(run, staged, parent, existing, error);
  if (!existing.exists)
    return commit(staged, parent.leaf, kNew, nullptr, Placed::kNew, Placed::kNotCreated, error);
  if (existing.IsRealDirectory())
    if (int removed = removeTree(parent.fd, parent.leaf); removed != 0) {
      *error = removed;
      return Placed::kNotRemoved;
    }
  return commit(staged, parent.leaf, kReplace, nullptr, Placed::kRemoved, Placed::kNotRemoved,
                error);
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
