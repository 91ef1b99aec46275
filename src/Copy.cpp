// copy() reads as its stages in order: open the source node, name the destination, turn away a
// name another operand's copy has taken, then hand a directory under -r to the tree copy and
// anything else to the leaf copy. Nothing at the destination changes before the new copy is
// complete.
#include "Copy.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>

#include "HardLinks.h"
#include "LeafCopy.h"
#include "Location.h"
#include "Messages.h"
#include "Run.h"
#include "TreeCopy.h"
#include "storage/BNode.h"

namespace zelnor {

namespace {

// Names the copy: inside target when it is a directory, under the source's last component
// (written into name), else target itself. False after the message of a name too long.
bool nameDestination(const Location& source, const Location& target, char (&name)[kPathSize],
                     Location* destination) {
  struct stat status;
  *destination = target;
  if (fstatat(target.dirFd, target.name, &status, 0) != 0 || !S_ISDIR(status.st_mode)) return true;
  const char* slash = rindex(source.path, '/');
  const char* component = slash ? slash + 1 : source.path;
  // "." and ".." are no name of the directory they stand for: its copy is the target directory
  // itself, as for a source ending in '/' (joined as they are, ".." would be the target's parent).
  if (std::strcmp(component, ".") == 0 || std::strcmp(component, "..") == 0) component = "";
  if (std::strlen(target.path) + std::strlen(component) > kPathSize - 2) {
    say("Zelnor: %s/%s name too long\n", target.path, component);
    return false;
  }
  joinPath(name, target.path, component);
  // An operand is reached by its joined path.
  *destination = {.dirFd = target.dirFd, .name = name, .path = name, .directory = target.directory};
  return true;
}

// Turns away an operand copied into a directory that folds case under a name that differs only
// in case from an earlier operand's copy there, which its copy would replace. True after the
// message.
bool refusedForCase(Run& run, const Location& source, const Location& target,
                    const Location& destination) {
  if (destination.path == target.path) return false;  // the copy is the operand itself
  const char* leaf = destination.path + std::strlen(target.path) + 1;
  if (*leaf == '\0' || !run.EarlierOperandFoldedLike(target.path, leaf)) return false;
  say("Zelnor: will not overwrite just-created %s with %s\n", destination.path, source.path);
  return true;
}

// An operand that is no directory copied with its tree: one file found, the walk of its source
// over at once.
int copyOperandLeaf(Run& run, BNode& node, const Location& source, const Location& destination) {
  const struct statx& status = *node.Statx();
  uint64_t bytes = bytesOf(status);
  run.Progress().Found(bytes);
  run.Progress().WalkEnded();
  Leaf leaf{.source = source,
            .destination = destination,
            .fresh = Fresh::kMayExist,
            .buffers = run.CallersBuffers()};
  return run.Progress().Done(bytes, copyLeaf(run, node, leaf, run.Links().ClaimNow(status)));
}

// The stages of the copy of an operand into target.
int copyOperand(Run& run, const Location& source, const Location& target) {
  BNode node;
  if (!openAsItself(source, &node)) return 1;
  char name[kPathSize];
  Location destination;
  if (!nameDestination(source, target, name, &destination)) return 1;
  if (refusedForCase(run, source, target, destination)) return 1;
  if (run.options.recursive && S_ISDIR(node.Statx()->stx_mode))
    return copyTree(run, node, source, destination);
  return copyOperandLeaf(run, node, source, destination);
}

}  // namespace

const char* rindex(const char* s, int ch) {
  for (const char* at = s + std::strlen(s); at-- != s;)
    if (*at == static_cast<char>(ch)) return at;
  return nullptr;
}

int copy(Run& run, const char* source, const char* destination) {
  if (run.options.KeepsHardLinks()) run.HoldTarget(destination);
  return copyOperand(run, {.dirFd = AT_FDCWD, .name = source, .path = source},
                     {.dirFd = AT_FDCWD, .name = destination, .path = destination});
}

}  // namespace zelnor
