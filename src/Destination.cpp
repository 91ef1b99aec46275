#include "Destination.h"

#include <fcntl.h>

#include <cstring>

#include "Messages.h"
#include "Run.h"
#include "storage/TreeRemoval.h"

namespace zelnor {

Destination inspectDestination(const Location& destination) {
  Destination d;
  if (fstatat(destination.dirFd, destination.name, &d.own, AT_SYMLINK_NOFOLLOW) < 0) return d;
  d.exists = true;
  bool inTree = destination.dirFd != AT_FDCWD;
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
  parent->leafStorage = slash + 1;
  parent->leaf = parent->leafStorage.c_str();
}

Placed stagingFailure(const Options& options, const Destination& existing) {
  if (!existing.exists) return Placed::kNotCreated;
  return options.backup ? Placed::kNotRenamed : Placed::kNotRemoved;
}

namespace {

Placed commit(StagedCopy& staged, const char* name, StagedCopy::Placement placement,
              const char* backupName, Placed placed, Placed failed) {
  int result = staged.Commit(name, placement, backupName);
  if (result == StagedCopy::kCloseFailed) return Placed::kNotWritten;
  return result == 0 ? placed : failed;
}

void rememberPlaced(Run& run, const Parent& parent) {
  struct stat placed;
  // Should the name be gone already, there is nothing of this run's left to protect.
  if (fstatat(parent.fd, parent.leaf, &placed, AT_SYMLINK_NOFOLLOW) == 0)
    run.PlacedCopies().Add(placed.st_dev, placed.st_ino);
}

Placed placeBackedUp(Run& run, StagedCopy& staged, const Parent& parent,
                     const Destination& existing) {
  using enum StagedCopy::Placement;
  Placed placed;
  if (!existing.exists) {
    placed = commit(staged, parent.leaf, kNew, nullptr, Placed::kNew, Placed::kNotCreated);
  } else {
    std::string backupLeaf = std::string(parent.leaf) + ".bak";
    placed = commit(staged, parent.leaf, kBackup, backupLeaf.c_str(), Placed::kBackedUp,
                    Placed::kNotRenamed);
  }
  if (!isFailure(placed)) rememberPlaced(run, parent);
  return placed;
}

}  // namespace

bool placedByThisRun(Run& run, const Destination& existing) {
  return existing.exists && run.PlacedCopies().Contains(existing.own.st_dev, existing.own.st_ino);
}

Placed placeCopy(Run& run, StagedCopy& staged, const Parent& parent, const Destination& existing) {
  using enum StagedCopy::Placement;
  if (run.options.backup) return placeBackedUp(run, staged, parent, existing);
  if (!existing.exists)
    return commit(staged, parent.leaf, kNew, nullptr, Placed::kNew, Placed::kNotCreated);
  if (existing.IsRealDirectory() && removeTree(parent.fd, parent.leaf) != 0)
    return Placed::kNotRemoved;
  return commit(staged, parent.leaf, kReplace, nullptr, Placed::kRemoved, Placed::kNotRemoved);
}

int reportPlacement(const Options& options, Placed placed, const Location& destination) {
  switch (placed) {
    case Placed::kNew:
      return 0;
    case Placed::kRemoved:
      if (options.verbose) say("%s is removed\n", destination.path);
      return 0;
    case Placed::kBackedUp:
      if (options.verbose) say("%s is backed up\n", destination.path);
      return 0;
    case Placed::kNotCreated:
      say("Zelnor: %s cannot be created\n", destination.path);
      return 1;
    case Placed::kNotRemoved:
      say("Zelnor: %s cannot be removed\n", destination.path);
      return 1;
    case Placed::kNotRenamed:
      say("Zelnor: renaming from %s to %s.bak failed\n", destination.path, destination.path);
      return 1;
    case Placed::kNotWritten:
      say("Zelnor: %s write error\n", destination.path);
      return 1;
  }
  return 1;
}

}  // namespace zelnor
