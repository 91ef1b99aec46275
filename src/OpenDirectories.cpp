/*
 * Closes idle directories once more than the budget are open, and opens them again on demand. A
 * new directory that has a parent starts out idle; acquiring it takes it off the idle list, and
 * returning its last use puts it back at the newest end. The list and the open count are shared by
 * all threads, so methods ending in Locked need the mutex held.
 */
#include "OpenDirectories.h"

#include <cerrno>

#include "storage/AttributeFormat.h"

namespace zelnor {

void OpenDirectories::AddIdleLocked(HeldDirectory* directory) {
  directory->olderIdle_ = newestIdle_;
  directory->newerIdle_ = nullptr;
  (newestIdle_ ? newestIdle_->newerIdle_ : oldestIdle_) = directory;
  newestIdle_ = directory;
  directory->isIdle_ = true;
}

void OpenDirectories::RemoveIdleLocked(HeldDirectory* directory) {
  (directory->olderIdle_ ? directory->olderIdle_->newerIdle_ : oldestIdle_) = directory->newerIdle_;
  (directory->newerIdle_ ? directory->newerIdle_->olderIdle_ : newestIdle_) = directory->olderIdle_;
  directory->isIdle_ = false;
}

void OpenDirectories::MakeRoomLocked() {
  while (open_ > budget_ && oldestIdle_) {
    HeldDirectory* oldest = oldestIdle_;
    // Unlinked before parking, so each pass shortens the list and the loop ends even when parking
    // fails. With budget 2 and 4 open, two successful passes suffice.
    RemoveIdleLocked(oldest);
    // A directory whose place cannot be kept stays open, out of the budget's reach until used.
    if (!oldest->directory_.Park()) continue;
    oldest->counted_ = false;
    --open_;
  }
}

HeldDirectory::HeldDirectory(OpenDirectories& all, BDirectory directory, HeldDirectory* parent)
    : all_(all),
      directory_(std::move(directory)),
      parent_(parent),
      counted_(directory_.InitCheck() == 0) {
  if (!counted_) return;
  std::lock_guard lock(all_.mutex_);
  ++all_.open_;
  if (parent_) all_.AddIdleLocked(this);
  all_.MakeRoomLocked();
}

HeldDirectory::~HeldDirectory() {
  std::lock_guard lock(all_.mutex_);
  if (isIdle_) all_.RemoveIdleLocked(this);
  if (counted_) --all_.open_;
}

int HeldDirectory::Acquire() {
  std::lock_guard lock(all_.mutex_);
  return AcquireLocked();
}

int HeldDirectory::AcquireLocked() {
  // Counted even if opening fails below, because Use calls Return either way.
  ++uses_;
  if (isIdle_) all_.RemoveIdleLocked(this);
  if (directory_.InitCheck() != 0) return directory_.InitCheck();
  if (!directory_.Parked()) return 0;
  if (!parent_) return -EBADF;  // never parked
  // Climbs to the nearest open ancestor; the use keeps the parent from being parked while its
  // descriptor serves Reopen.
  int reached = parent_->AcquireLocked();
  int result = reached == 0 ? directory_.Reopen(parent_->directory_.Fd()) : reached;
  parent_->ReturnLocked();
  if (result != 0) return result;
  counted_ = true;
  ++all_.open_;
  all_.MakeRoomLocked();
  return 0;
}

void HeldDirectory::Return() {
  std::lock_guard lock(all_.mutex_);
  ReturnLocked();
}

void HeldDirectory::ReturnLocked() {
  // A directory that failed to reopen holds no descriptor, so it stays off the idle list.
  if (--uses_ > 0 || !counted_ || !parent_) return;
  all_.AddIdleLocked(this);
  all_.MakeRoomLocked();
}

const DirectoryFacts::Known* DirectoryFacts::Get() {
  // A failed read also counts as the one call: later callers get nullptr without a retry.
  std::call_once(once_, [this] {
    HeldDirectory::Use to(directory_);
    const struct statx* status = to.InitCheck() == 0 ? to.Get().Statx() : nullptr;
    if (status) known_ = Known{*status, to.Get().HasXattr(attributes::kDefaultAclName)};
  });
  return known_ ? &*known_ : nullptr;
}

}  // namespace zelnor
