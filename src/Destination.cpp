#include "Destination.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "Run.h"
#include "storage/NodeId.h"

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

bool placedByThisRun(Run& run, const AtName& existing) {
  return existing.exists && run.PlacedCopies().Contains(NodeId::Of(existing.own));
}

}  // namespace zelnor
