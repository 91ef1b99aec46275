// The walk's own state in one directory, on the walk's stack while it reads the directory: where
// it is (both sides in use), the batch of entries being filled for a job, the lane of the
// directory's jobs, the listings read ahead of it, the names met where the destination folds
// case. Only the walking thread touches it; what others share is the directory copy it holds.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "DirectoryCopy.h"
#include "HardLinks.h"
#include "JobRunner.h"
#include "ListingsAhead.h"
#include "OpenDirectories.h"

namespace zelnor {

class EntryBatch;
class FoldedNames;
class Run;

class DirectoryWalk {
 public:
  // order: where the walk numbers the names it hands over, which the walk of a subdirectory it
  // walks itself goes on with.
  DirectoryWalk(Run& run, DirectoryHold directory, HardLinks::Cursor& order);
  ~DirectoryWalk();
  DirectoryWalk(const DirectoryWalk&) = delete;
  DirectoryWalk& operator=(const DirectoryWalk&) = delete;

  const DirectoryHold& Directory() const { return directory_; }
  HardLinks::Cursor& Order() { return order_; }

  // The walk uses both sides while it reads the directory and copies its entries, and lets them
  // go while it walks a subdirectory; 0 while it uses them, else why one cannot be opened again.
  int Enter();
  void Leave();
  bool Inside() const { return SourceFd() >= 0 && DestinationFd() >= 0; }
  BDirectory& Reading() { return source_->Get(); }
  int SourceFd() const { return source_ ? source_->Fd() : -1; }
  int DestinationFd() const { return destination_ ? destination_->Fd() : -1; }

  // Hands over an entry by its name, in a batch with its neighbours where jobs run apart.
  void AddEntry(const char* name, const Seen& seen);
  // Hands the entries gathered so far to the runner.
  void SubmitJobs();
  // Whether the subdirectory met now is to be walked by a job of its own: where the
  // directory's copy was there already, so that the walk finds little to do for its files,
  // workers may walk (Run::WalksApart), and one would take it sooner than the walk comes to it.
  bool HandsOff() const;
  // Whether the listings of subdirectories are read ahead of the walk: only where jobs run
  // apart from it, and the walk is to copy the subdirectories it meets itself.
  bool ReadsAhead() const { return apart_ && !HandsOff(); }
  // The earlier entry of the directory whose name differs from name only in case, where the
  // destination folds case, or nullptr. The walk asks for each entry, in its order.
  const std::string* EarlierFoldedLike(const char* name);

  // Has a worker read the listings of the subdirectories named (each with its NUL), which the
  // walk meets next, while it copies what comes before them.
  void ReadAhead(std::string names, size_t count);
  // The listing of the subdirectory name, found as status, if one was read ahead.
  std::optional<ListingsAhead::Listing> TakeListing(const char* name, const struct statx& status);

  // The walk is done with the directory: hands over what it gathered and lets its hold go,
  // folding in walked, the walk's own result.
  void End(int walked);

 private:
  void StartReader();

  Run& run_;
  JobRunner& jobs_;
  const bool apart_;  // the jobs run apart from the walk (JobRunner::RunsApart)
  DirectoryHold directory_;
  HardLinks::Cursor& order_;
  std::optional<HeldDirectory::Use> source_;
  std::optional<HeldDirectory::Use> destination_;
  std::shared_ptr<Lane> lane_;  // of the destination directory's files
  std::unique_ptr<EntryBatch> batch_;
  std::shared_ptr<ListingsAhead> ahead_;  // of the subdirectories in the piece the walk reads
  std::optional<bool> foldsCase_;         // the destination's, once the walk asked
  std::unique_ptr<FoldedNames> folded_;   // where it does
};

}  // namespace zelnor
