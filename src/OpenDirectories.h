// The directories a run holds open, within a budget of descriptors. A directory copy holds its
// source and its destination directory, each a HeldDirectory, from the moment the walk opens them
// until its tree is done. One that nobody uses at the moment may be parked (its descriptor
// closed) when another needs a descriptor; it is opened again when it is used again, by its name
// relative to its parent (opened again first if need be), never through a link, and only if it
// is still the very directory it was. So a tree of any depth copies under a small descriptor
// limit, and a directory swapped for another node meanwhile is refused, never followed.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>

#include "ShortMutex.h"
#include "storage/BDirectory.h"

namespace zelnor {

class HeldDirectory;

class OpenDirectories {
 public:
  // budget: how many directories may be open at once before idle ones are parked.
  explicit OpenDirectories(size_t budget) : budget_(budget) {}
  OpenDirectories(const OpenDirectories&) = delete;
  OpenDirectories& operator=(const OpenDirectories&) = delete;
  size_t Budget() const { return budget_; }

 private:
  friend class HeldDirectory;
  // Parks the least recently used idle directories while more than the budget are open.
  void MakeRoomLocked();
  // The idle directories, the least recently used first, linked through the directories
  // themselves: a directory goes idle and back at every use, and many threads use them.
  void AddIdleLocked(HeldDirectory* directory);
  void RemoveIdleLocked(HeldDirectory* directory);

  const size_t budget_;
  ShortMutex mutex_;
  size_t open_ = 0;
  HeldDirectory* oldestIdle_ = nullptr;
  HeldDirectory* newestIdle_ = nullptr;
};

class HeldDirectory {
 public:
  // directory was just opened by its name relative to parent's directory; with parent nullptr
  // it was reached from the working directory as the user named it, and is never parked.
  HeldDirectory(OpenDirectories& all, BDirectory directory, HeldDirectory* parent);
  ~HeldDirectory();
  HeldDirectory(const HeldDirectory&) = delete;
  HeldDirectory& operator=(const HeldDirectory&) = delete;

  // The directory open for as long as the use lasts.
  class Use {
   public:
    explicit Use(HeldDirectory& held) : held_(held), init_(held.Acquire()) {}
    ~Use() { held_.Return(); }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

    // 0 while the directory is open; else why it could not be opened (again): -ESTALE when
    // another node has taken its name.
    int InitCheck() const { return init_; }
    BDirectory& Get() const { return held_.directory_; }
    // The descriptor, or -1 when the directory is not open.
    int Fd() const { return init_ == 0 ? held_.directory_.Fd() : -1; }

   private:
    HeldDirectory& held_;
    int init_;
  };

 private:
  friend class OpenDirectories;
  int Acquire();
  int AcquireLocked();
  void Return();
  void ReturnLocked();

  OpenDirectories& all_;
  BDirectory directory_;
  HeldDirectory* parent_;
  bool counted_;  // open, and so counted against the budget
  int uses_ = 0;
  bool isIdle_ = false;
  HeldDirectory* olderIdle_ = nullptr;  // its neighbours among the idle ones, while it is one
  HeldDirectory* newerIdle_ = nullptr;
};

// What the copy of an entry needs to know of the destination directory it goes into, read once,
// by the first copy that asks: a run that copies nothing into a directory never reads it.
class DirectoryFacts {
 public:
  struct Known {
    struct statx status;
    bool defaultAcl;  // files made in it inherit an ACL
  };

  explicit DirectoryFacts(HeldDirectory& directory) : directory_(directory) {}
  DirectoryFacts(const DirectoryFacts&) = delete;
  DirectoryFacts& operator=(const DirectoryFacts&) = delete;

  // nullptr when the directory cannot be looked at.
  const Known* Get();

 private:
  HeldDirectory& directory_;
  std::once_flag once_;
  std::optional<Known> known_;
};

}  // namespace zelnor
