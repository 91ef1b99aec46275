// Directory trees under -r. The walk runs on the calling thread and decides everything in its
// order: which entries, which names, which messages. Entries that are not directories are
// copied as jobs (Workers.h); a directory holds both of its sides (OpenDirectories.h) until its
// last entry is done, then gets its mode and times and passes its result up.
#pragma once

#include "Destination.h"
#include "Location.h"
#include "storage/BNode.h"

namespace zelnor {

class DirectoryCopy;
class Run;

// A hold on a directory copy, taken by the walk while it reads the directory and by each job and
// subdirectory copy that belongs to it. The directory is finished (its metadata set, its result
// passed up) and freed when the last hold is let go.
class DirectoryHold {
 public:
  DirectoryHold() = default;
  explicit DirectoryHold(DirectoryCopy* directory);
  DirectoryHold(DirectoryHold&& other) noexcept : directory_(other.directory_) {
    other.directory_ = nullptr;
  }
  DirectoryHold& operator=(DirectoryHold&&) = delete;
  DirectoryHold(const DirectoryHold&) = delete;
  DirectoryHold& operator=(const DirectoryHold&) = delete;
  ~DirectoryHold() { Release(0); }

  // Another hold on the same directory.
  DirectoryHold Share() const { return DirectoryHold(directory_); }
  // Lets go, folding in the result of what the hold was taken for (1: it failed).
  void Release(int result);
  DirectoryCopy* operator->() const { return directory_; }
  explicit operator bool() const { return directory_ != nullptr; }

 private:
  DirectoryCopy* directory_ = nullptr;
};

// Whether a directory would be copied into its own tree: it is one this run has made (reached
// again through a mount of the destination), or, for an operand, its named destination lies in
// its tree.
bool copiesIntoItself(Run& run, BNode& node, const Location& destination, bool operand);

// Copies the directory node with its tree to destination. For an operand (parent nullptr) the
// result comes once the whole tree is done: 1 when the directory or anything below it failed.
// For an entry it is 1 only when the directory itself failed; the rest reaches parent.
int copyDirectory(Run& run, BNode& node, const Location& source, const Location& destination,
                  const AtName& existing, const DirectoryHold* parent);

// Hands over an entry of parent's directory that is no directory, by its name: a job opens and
// copies it, at once without workers, else among those of its neighbours in the walk, if it is
// still the node seen. Its result reaches parent.
void handOver(Run& run, const DirectoryHold& parent, const char* name, const Seen& seen);

}  // namespace zelnor
