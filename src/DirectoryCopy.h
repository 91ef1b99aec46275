// The copy of one directory as every thread that works on it shares it: its two sides, what is
// known of its destination, its names, and its completion. The walk (DirectoryWalk.h) holds it
// while it reads the directory, each job and subdirectory copy of it while they run; when the
// last hold is let go the directory gets its mode and times (DirectoryMetadata.h), after its
// whole tree, and passes its result up: to its parent's copy, or to the operand's waiter.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "DirectoryMetadata.h"
#include "Location.h"
#include "OpenDirectories.h"
#include "storage/BDirectory.h"
#include "storage/BNode.h"
#include "storage/CaseFolding.h"

namespace zelnor {

class DirectoryCopy;
class MessageSlot;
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
  DirectoryCopy& operator*() const { return *directory_; }
  explicit operator bool() const { return directory_ != nullptr; }

 private:
  DirectoryCopy* directory_ = nullptr;
};

// The result of an operand's tree, awaited by the walk that started it.
class TreeResult {
 public:
  void Set(int result);
  int Wait();

 private:
  std::mutex mutex_;
  std::condition_variable finished_;
  bool done_ = false;
  int result_ = 0;
};

class DirectoryCopy {
 public:
  // Where a finished directory passes its result: to the copy of its parent, or for an
  // operand's tree to the walk that awaits it.
  struct Above {
    DirectoryHold parent{};
    TreeResult* operand = nullptr;
  };
  // A directory whose sides were just opened, and where its result goes.
  struct Setup {
    const struct statx& status;  // of the source directory, read before its tree
    BDirectory from;             // the source, open for reading
    BNode unread;                // the source looked at, when it could not be opened for reading
    BDirectory to;
    const Location& source;
    const Location& destination;
    Fresh fresh;
    Reached reached;
    Above up;
  };
  // The copy of a directory, held by the walk through the hold returned.
  static DirectoryHold Start(Run& run, Setup setup);

  HeldDirectory& Source() { return source_; }
  HeldDirectory& Destination() { return destination_; }
  DirectoryFacts* Facts() { return &facts_; }
  const char* SourcePath() const { return sourcePath_.c_str(); }
  const char* DestinationPath() const { return destinationPath_.c_str(); }
  Fresh Freshness() const { return fresh_; }
  // What the destination's file system tells of its directories' folding (storage/CaseFolding.h),
  // asked of the destination open as destinationFd unless its parent's copy, on the same file
  // system, has asked already. The walk alone asks.
  CaseFolding Folding(int destinationFd);

  // Directory copies are too large for the allocator's per-thread caches: the memory of those
  // freed on a thread is kept there for the next ones made.
  static void* operator new(size_t size);
  static void operator delete(void* memory, size_t size);

  // The walk is done with the directory: what its finish prints goes into slot, reserved after
  // everything the walk has printed so far, whichever thread finishes it (nullptr: straight out).
  void FinishInto(MessageSlot* slot) { finishSlot_ = slot; }

 private:
  friend class DirectoryHold;

  DirectoryCopy(Run& run, Setup setup, dev_t destinationDevice);

  // Folds in the result of a hold let go; true for the last one.
  bool LetGo(int result);
  // What a finished directory passes up: its result, to where it goes.
  struct Outcome {
    Above up;
    int result;
    void Pass();
  };
  // Sets the directory's metadata; what is to be passed up once it is freed.
  Outcome Finish();

  // Who may touch each member: "fixed" ones are set by the constructor and then only read, by
  // any thread that holds the copy.
  Run& run_;                           // fixed
  struct statx status_;                // fixed: of the source directory, read before its tree
  Above up_;                           // fixed until Finish moves it out; before the sides, whose
                                       // parents are its parent's sides
  HeldDirectory source_;               // any holder, under the run's OpenDirectories lock
  HeldDirectory destination_;          // any holder, under the run's OpenDirectories lock
  DirectoryFacts facts_;               // any holder: read once, under its own once_flag
  BNode unread_;                       // Finish alone, on the thread that lets the last hold go
  std::string destinationName_;        // fixed: in the parent's destination, or as the operand's
  std::string destinationPath_;        // fixed
  std::string sourcePath_;             // fixed
  Fresh fresh_;                        // fixed
  Reached reached_;                    // fixed
  dev_t destinationDevice_;            // fixed: of the destination directory, 0 where not known
  std::optional<CaseFolding> folds_;   // the walk alone, once it asked (Folding)
  MessageSlot* finishSlot_ = nullptr;  // the walk, once done (FinishInto); then Finish, after
                                       // the last hold's release, which orders the two
  std::atomic<int> pending_{0};        // any thread, atomically: holds not yet let go
  std::atomic<int> result_{0};         // any thread, atomically: 1 once anything of it failed
};

}  // namespace zelnor
