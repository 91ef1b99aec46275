/*
 * Opens a source node without following a link, tells of one that failed or was swapped, and joins
 * paths; failures are printed here, so the result carries no reason.
 */
#include "Location.h"

#include <algorithm>
#include <cstring>

#include "Messages.h"
#include "storage/BNode.h"

namespace zelnor {

int replaced(const Location& source) {
  say("Zelnor: %s was replaced while being copied\n", source.path);
  return 1;
}

bool openAsItself(const Location& source, BNode* node) {
  *node = BNode::Open(source.dirFd, source.name, Follow::kNever);
  if (node->InitCheck() != 0) {
    sayFailure(node->InitCheck(), source.path, "Zelnor: cannot open %s\n", source.path);
    return false;
  }
  // Only whether the stat succeeds matters here; its values are dropped on return.
  struct stat status;
  if (int statted = node->GetStat(&status); statted != 0) {
    sayFailure(statted, source.path, "Zelnor: cannot get stat of %s\n", source.path);
    return false;
  }
  return true;
}

void joinPath(char (&path)[kPathSize], const char* a, const char* b) {
  // The callers have checked the lengths; the clamps only keep any other call in the buffer.
  size_t first = std::min(std::strlen(a), kPathSize - 2);
  // Two bytes stay kept for the slash and the NUL: 1022 characters of a leave none for b, with the
  // slash at 1022 and the NUL at 1023.
  size_t second = std::min(std::strlen(b), kPathSize - 2 - first);
  std::memcpy(path, a, first);
  path[first] = '/';
  std::memcpy(path + first + 1, b, second);
  path[first + 1 + second] = '\0';
}

}  // namespace zelnor
