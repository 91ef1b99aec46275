#include "Location.h"

#include <algorithm>
#include <cstring>

#include "Messages.h"

namespace zelnor {

int replaced(const Location& source) {
  say("Zelnor: %s was replaced while being copied\n", source.path);
  return 1;
}

void joinPath(char (&path)[kPathSize], const char* a, const char* b) {
  // The callers have checked the lengths; the clamps only keep any other call in the buffer.
  size_t first = std::min(std::strlen(a), kPathSize - 2);
  size_t second = std::min(std::strlen(b), kPathSize - 2 - first);
  std::memcpy(path, a, first);
  path[first] = '/';
  std::memcpy(path + first + 1, b, second);
  path[first + 1 + second] = '\0';
}

}  // namespace zelnor
