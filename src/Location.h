// The types every part of the copy engine shares: a node as the engine reaches it, and what the
// walk knows of a destination directory.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstddef>

namespace zelnor {

class DirectoryFacts;  // of a destination directory entries are copied into

// A node as the engine reaches it and as the messages name it.
struct Location {
  // The directory name is relative to: AT_FDCWD for an operand.
  int dirFd;
  const char* name;
  // Shown in messages and measured by the length limits.
  const char* path;
  // What is known of dirFd's directory, if anything.
  DirectoryFacts* directory = nullptr;
};

inline constexpr size_t kPathSize = 1024;  // a joined path holds at most 1023 characters

// Writes "a/b" into path, whose size the caller has checked.
void joinPath(char (&path)[kPathSize], const char* a, const char* b);

}  // namespace zelnor
