// The copy engine: copy() copies one source path to one destination path, into it when the
// destination is a directory; under -r a directory is copied with its whole tree.
#pragma once

#include <sys/stat.h>

#include <cstddef>

namespace zelnor {

// What the walk knows of a destination directory it copies entries into.
struct DirectoryFacts {
  struct statx status;
  bool defaultAcl;  // files made in it inherit an ACL
};

// A node as the engine reaches it and as the messages name it.
struct Location {
  // The directory name is relative to: AT_FDCWD for an operand.
  int dirFd;
  const char* name;
  // Shown in messages and measured by the length limits.
  const char* path;
  // What is known of dirFd's directory, if anything.
  const DirectoryFacts* directory = nullptr;
};

// Copies source to destination (operands of the command line); 0, or 1 after its message.
int copy(const char* source, const char* destination);

class DirectoryCopy;

// Copies an entry of the directory being copied as parent into the open destination directory
// (name "."), which the walk has just made when fresh is set. 1 when the entry failed here; the
// results of what goes on after the call reach parent.
int copyEntry(const Location& source, const Location& directory, bool fresh, DirectoryCopy* parent);

inline constexpr size_t kPathSize = 1024;  // a joined path holds at most 1023 characters

// Writes "a/b" into path, whose size the caller has checked.
void joinPath(char (&path)[kPathSize], const char* a, const char* b);

// The last occurrence of ch in s, or nullptr.
const char* rindex(const char* s, int ch);

}  // namespace zelnor
