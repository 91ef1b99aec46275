// The state of one run of the copy engine, as a value of its own: the options the command line
// gave, and the resources every copy of the run shares (the transfer buffer, the umask and the
// identity read once, the workers, the names of files kept together, the budget of open
// directories, what the run has made itself, its progress and the order of its messages). The
// front end builds one and hands it to copy(); a test can build its own and drive the walk
// without the binary.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "FoldedNames.h"
#include "HardLinks.h"
#include "JobRunner.h"
#include "Messages.h"
#include "NodeSet.h"
#include "OpenDirectories.h"
#include "Progress.h"
#include "WorkerCount.h"
#include "Workers.h"
#include "storage/Fd.h"

namespace zelnor {

// The option flags, all false at start. Only the front end sets them, before the first copy; the
// engine only reads them.
struct Options {
  bool backup = false;      // -b: keep the old destination under its name plus ".bak"
  bool linkAsLink = false;  // -d: recreate symbolic links instead of following them
  bool force = false;       // -f: accepted; no question is ever asked anyway
  bool preserve = false;    // -p: creation, modification and access times
  bool recursive = false;   // -r: descend into directories
  bool update = false;      // -u: replace only destinations older than their source
  bool verbose = false;     // -v: report each action
  bool progress = false;    // --progress: show the run's progress on standard error

  // Under -a (-d -p -r) the names of one file share one copy.
  bool KeepsHardLinks() const { return linkAsLink && preserve && recursive; }
};

class Run {
 public:
  // dataBuf is the caller's transfer buffer of kDataBufSize bytes, used on the calling thread;
  // it outlives the run. Reads the umask, the caller's identity and the descriptor limit before
  // any worker starts: the limit bounds the workers and the directories held open.
  Run(const Options& options, char* dataBuf);
  ~Run();
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  const Options options;

  // The calling thread's transfer buffer, for what it copies itself (not a job).
  TransferBuffers CallersBuffers() const { return {.callers = dataBuf_}; }
  mode_t Umask() const { return umask_; }
  uid_t Maker() const { return maker_; }
  gid_t MakersGroup() const { return makersGroup_; }
  HardLinks& Links() { return links_; }
  OpenDirectories& Directories() { return directories_; }
  // The directories this run has made.
  NodeSet& MadeDirectories() { return madeDirectories_; }
  // The files and links this run has put in place, under -b.
  NodeSet& PlacedCopies() { return placedCopies_; }

  // The runner of the jobs of a copy of source into the directory destination: the workers,
  // started at the first call that finds they pay (WorkerCount.h, Workers.h), else the inline
  // runner, every job at once on the calling thread.
  JobRunner& JobsFor(const char* source, const char* destination);
  // The runner chosen so far: inline until workers are started.
  JobRunner& Jobs() { return *jobs_; }
  // Whether workers may walk subtrees apart: they are started, and the descriptor limit leaves
  // room for the directories walking threads hold.
  bool WalksApart() const { return walksApart_; }
  // Opens the destination operand target, as its user named it, for the copies of this run to be
  // found again beneath it; once, at the first call.
  void HoldTarget(const char* target);
  // The target directory held, or -1.
  int TargetFd() const { return target_.Get(); }
  // Where path, which a copy into the target was named by, lies beneath the target directory;
  // nullptr when it lies elsewhere or no target is held.
  const char* BeneathTarget(const char* path) const;

  // The earlier operand whose copy in the destination directory is named leaf but for case,
  // where that directory folds case; nullptr otherwise. The operands ask in their order, and
  // their names are kept for the run.
  const std::string* EarlierOperandFoldedLike(const char* directory, const char* leaf);
  // What the run counts of its progress: nothing unless its options ask for it.
  zelnor::Progress& Progress() { return *progress_; }
  // Where the messages of the run's jobs are kept in order.
  MessageOrder& Messages() { return messages_; }
  // A walk of a tree, or of a subtree apart from it, has started or ended; once the last has
  // ended, the progress learns that no more is found.
  void WalkStarted() { walks_.fetch_add(1); }
  void WalkEnded() {
    if (walks_.fetch_sub(1) == 1) progress_->WalkEnded();
  }
  // The bytes of directory listings read ahead of the walk and not yet taken by it.
  std::atomic<size_t>& ListingsHeld() { return listingsHeld_; }

 private:
  char* dataBuf_;
  mode_t umask_;
  uid_t maker_;
  gid_t makersGroup_;
  int maxWorkers_;
  HardLinks links_;
  OpenDirectories directories_;
  NodeSet madeDirectories_;
  NodeSet placedCopies_;
  std::atomic<size_t> listingsHeld_{0};
  std::atomic<int> walks_{0};  // going on
  Fd target_;
  std::string targetPath_;
  std::optional<bool> operandsFold_;  // whether the operands' destination directory folds case
  FoldedNames operandNames_;
  std::unique_ptr<zelnor::Progress> progress_;
  MessageOrder messages_;  // before the workers, whose jobs print into its slots
  InlineJobs inline_{dataBuf_};
  std::unique_ptr<Workers> workers_;
  JobRunner* jobs_ = &inline_;
  bool walksApart_ = false;
};

}  // namespace zelnor
