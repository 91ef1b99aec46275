// Removes a directory and everything below it, walking by directory descriptors: a symbolic link
// inside is removed as a link and never followed, an entry swapped for a link meanwhile is not
// entered, and a mount point (another file system, or a bind mount of the same one) is never
// entered. The whole tree is looked through first: a mount point anywhere in it, or an entry this
// process may not remove, fails the removal before anything is removed.
#pragma once

namespace zelnor {

// Removes the directory name (relative to dirFd) with its tree; 0, or the first -errno met.
// Only a tree that changes while it is removed can be left partly removed.
int removeTree(int dirFd, const char* name);

}  // namespace zelnor
