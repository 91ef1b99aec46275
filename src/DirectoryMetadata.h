// A copied directory's own metadata, set once its whole tree is done, so that the entries written
// into it move neither its mode (it stayed open to its owner while filled) nor its times. Under
// -p a directory the walk made gets its source's attributes, owner, mode, ACLs and metadata
// xattrs, and any directory its times; without -p a made directory gets the mode mkdir would
// have given it.
#pragma once

#include <sys/stat.h>

#include "Location.h"

namespace zelnor {

class BNode;
class DirectoryFacts;
class HeldDirectory;
struct Options;

// How the destination directory was reached: the operand's copy may be a link of the caller's
// own that leads to it, which then gets the times under -p.
enum class Reached { kDirectly, kThroughLink };

// A directory copy as its metadata steps see it, all of it the copy's own.
struct FinishedDirectory {
  const Options& options;
  mode_t umask;                // the run's
  const struct statx& status;  // of the source, read before its tree
  HeldDirectory& source;
  BNode& unread;  // the source looked at, when it could not be opened for reading
  HeldDirectory& destination;
  DirectoryFacts& facts;  // of destination
  HeldDirectory* parent;  // the destination's parent directory; nullptr for an operand's
  const char* sourcePath;
  const char* destinationPath;
  const char* destinationName;  // in parent, or as the operand's copy was named
  Fresh fresh;
  Reached reached;
};

// Sets the metadata; 0, or 1 after the message.
int setDirectoryMetadata(const FinishedDirectory& directory);

}  // namespace zelnor
