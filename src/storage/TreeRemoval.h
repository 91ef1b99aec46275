// Removes a directory and everything below it, walking by directory descriptors: a symbolic link
// inside is removed as a link and never followed, an entry swapped for a link meanwhile is not
// entered, and another mounted file system inside the tree is left alone (the removal then fails).
#pragma once

namespace zelnor {

// Removes the directory name (relative to dirFd) with its tree; 0, or the first -errno met.
// What could not be removed stays.
int removeTree(int dirFd, const char* name);

}  // namespace zelnor
