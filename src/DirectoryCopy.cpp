/*
 * Runs the life of a directory copy by counting holds: Start makes the copy with its first hold,
 * Share adds more, and whichever thread lets the last one go finishes the directory. Finishing
 * sets the metadata, frees the copy and only then passes the result up, where it releases a hold
 * on the parent and may finish that in turn, until an operand's TreeResult wakes its waiter. A
 * failure anywhere below thus reaches the top as 1.
 */
#include "DirectoryCopy.h"

#include <utility>

#include "Messages.h"
#include "Run.h"
#include "storage/NodeId.h"

namespace zelnor {

namespace {

// The memory of directory copies freed on this thread, at most kMost: a walk inside a tree
// frees about as many as it makes, and each taken from the allocator or given back to it waited
// for a lock all the threads share.
class KeptCopies {
 public:
  KeptCopies() = default;
  KeptCopies(const KeptCopies&) = delete;
  KeptCopies& operator=(const KeptCopies&) = delete;
  // What is kept is raw memory whose destructors have already run, so it is given back without
  // another destructor call.
  ~KeptCopies() {
    while (count_ > 0) ::operator delete(kept_[--count_]);
  }
  void* Take() { return count_ > 0 ? kept_[--count_] : nullptr; }
  bool Keep(void* memory) {
    if (count_ == kMost) return false;
    kept_[count_++] = memory;
    return true;
  }

 private:
  static constexpr size_t kMost = 2;
  void* kept_[kMost];
  size_t count_ = 0;
};

thread_local KeptCopies keptCopies;

}  // namespace

// The kept blocks fit exactly one DirectoryCopy, so any other size goes to the global allocator,
// as does a request when none is kept.
void* DirectoryCopy::operator new(size_t size) {
  void* kept = size == sizeof(DirectoryCopy) ? keptCopies.Take() : nullptr;
  return kept ? kept : ::operator new(size);
}

void DirectoryCopy::operator delete(void* memory, size_t size) {
  if (size == sizeof(DirectoryCopy) && keptCopies.Keep(memory)) return;
  ::operator delete(memory);
}

// Notifying under the lock keeps the waiter from returning, and perhaps destroying this object,
// before notify_all is done.
void TreeResult::Set(int result) {
  std::lock_guard lock(mutex_);
  result_ = result;
  done_ = true;
  finished_.notify_all();
}

int TreeResult::Wait() {
  std::unique_lock lock(mutex_);
  finished_.wait(lock, [&] { return done_; });
  return result_;
}

DirectoryHold::DirectoryHold(DirectoryCopy* directory) : directory_(directory) {
  if (directory_) directory_->pending_.fetch_add(1);
}

// Emptying directory_ first makes a second call do nothing, so the destructor's Release(0) after
// an explicit Release does not count twice.
void DirectoryHold::Release(int result) {
  DirectoryCopy* directory = std::exchange(directory_, nullptr);
  if (!directory || !directory->LetGo(result)) return;
  DirectoryCopy::Outcome outcome = directory->Finish();
  delete directory;  // its directories are closed before its parent's finish may need room
  outcome.Pass();
}

// The device is read before setup is moved from; 0 keeps the copy from taking over its parent's
// folding answer.
DirectoryHold DirectoryCopy::Start(Run& run, Setup setup) {
  const struct statx* to = setup.to.Statx();
  dev_t device = to ? NodeId::Of(*to).device : 0;
  return DirectoryHold(new DirectoryCopy(run, std::move(setup), device));
}

DirectoryCopy::DirectoryCopy(Run& run, Setup setup, dev_t destinationDevice)
    : run_(run),
      status_(setup.status),
      up_(std::move(setup.up)),
      source_(run.Directories(), std::move(setup.from),
              up_.parent ? &up_.parent->source_ : nullptr),
      destination_(run.Directories(), std::move(setup.to),
                   up_.parent ? &up_.parent->destination_ : nullptr),
      facts_(destination_),
      unread_(std::move(setup.unread)),
      destinationName_(setup.destination.name),
      destinationPath_(setup.destination.path),
      sourcePath_(setup.source.path),
      fresh_(setup.fresh),
      reached_(setup.reached),
      destinationDevice_(destinationDevice) {
  // Where a mount inside the destination went unseen, its directories ask for themselves.
  if (up_.parent && destinationDevice_ != 0 && destinationDevice_ == up_.parent->destinationDevice_)
    folds_ = up_.parent->folds_;
}

CaseFolding DirectoryCopy::Folding(int destinationFd) {
  if (!folds_) folds_ = caseFoldingOf(destinationFd);
  return *folds_;
}

// The failure is stored before the count drops, so the last holder sees it. With two holds,
// fetch_sub returns 2, then 1, and only the second caller finishes.
bool DirectoryCopy::LetGo(int result) {
  if (result != 0) result_.store(1);
  return pending_.fetch_sub(1) == 1;
}

DirectoryCopy::Outcome DirectoryCopy::Finish() {
  int set;
  {
    PrintingInto printing(finishSlot_);
    set = setDirectoryMetadata({.options = run_.options,
                                .umask = run_.Umask(),
                                .status = status_,
                                .source = source_,
                                .unread = unread_,
                                .destination = destination_,
                                .facts = facts_,
                                .parent = up_.parent ? &up_.parent->destination_ : nullptr,
                                .sourcePath = sourcePath_.c_str(),
                                .destinationPath = destinationPath_.c_str(),
                                .destinationName = destinationName_.c_str(),
                                .fresh = fresh_,
                                .reached = reached_});
  }
  if (set != 0) result_.store(1);
  // Moved out only after the metadata step has used the parent's destination; the outcome then
  // keeps the parent held while this copy is deleted.
  return {std::move(up_), result_.load()};
}

void DirectoryCopy::Outcome::Pass() {
  if (up.operand) {
    up.operand->Set(result);
  } else {
    up.parent.Release(result);
  }
}

}  // namespace zelnor
