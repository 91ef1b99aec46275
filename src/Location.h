// The types every part of the copy engine shares: a node as the engine reaches it, and what the
// walk knows of a destination directory.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <dirent.h>

#include <cstddef>

#include "storage/NodeId.h"

namespace zelnor {

class BNode;

class DirectoryFacts;  // of a destination directory entries are copied into

// How the engine came to a node: named on the command line (reached from the working directory,
// through links as its user named it), or met as an entry of a tree the walk reads (reached by
// its name in an open directory, never through a link).
enum class Reach { kOperand, kTreeEntry };

// Whether a destination is known to be free: inside a directory the walk has just made, nothing
// stands at any name.
enum class Fresh { kMayExist, kMadeByWalk };

// A node as the engine reaches it and as the messages name it.
struct Location {
  // The directory name is relative to: AT_FDCWD for an operand.
  int dirFd;
  const char* name;
  // Shown in messages and measured by the length limits.
  const char* path;
  // What is known of dirFd's directory, if anything.
  DirectoryFacts* directory = nullptr;
  Reach reach = Reach::kOperand;

  bool IsOperand() const { return reach == Reach::kOperand; }
};

// What the walk saw of an entry by its name before the entry was opened: the opened node must be
// that one still.
struct Seen {
  mode_t type = 0;  // S_IFDIR..., 0 when not known
  NodeId node;      // when the walk has looked at it (inode 0: not looked at)

  // What the listing tells of an entry: its type, if the file system gives it.
  static Seen Listed(unsigned char dtype) { return {static_cast<mode_t>(DTTOIF(dtype)), NodeId{}}; }
  // A node the walk opened and looked at.
  static Seen Looked(const struct statx& status) {
    return {static_cast<mode_t>(status.stx_mode & S_IFMT), NodeId::Of(status)};
  }
  // Whether status, of the node opened, agrees with what was seen.
  bool Matches(const struct statx& status) const {
    return (type == 0 || type == (status.stx_mode & S_IFMT)) &&
           (node.inode == 0 || node == NodeId::Of(status));
  }
};

// The message of a source whose node, once opened, is not the one seen before: another took its
// name meanwhile. Nothing is made of it. 1.
int replaced(const Location& source);

// Opens the node at source as itself (a link is not followed) into node, its status read: false
// after the message of one that cannot be opened or looked at.
bool openAsItself(const Location& source, BNode* node);

inline constexpr size_t kPathSize = 1024;  // a joined path holds at most 1023 characters

// Writes "a/b" into path, whose size the caller has checked.
void joinPath(char (&path)[kPathSize], const char* a, const char* b);

}  // namespace zelnor
