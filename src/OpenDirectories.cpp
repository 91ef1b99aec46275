#include "OpenDirectories.h"

#include <cerrno>

#include "storage/AttributeFormat.h"

namespace zelnor {

void OpenDirectories::MakeRoomLocked() {
  while (open_ > budget_ && !idle_.empty()) {
    HeldDirectory* oldest = idle_.front();
    idle_.pop_front();
    oldest->isIdle_ = false;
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
  if (parent_) {
    idle_ = all_.idle_.insert(all_.idle_.end(), this);
    isIdle_ = true;
  }
  all_.MakeRoomLocked();
}

HeldDirectory::~HeldDirectory() {
  std::lock_guard lock(all_.mutex_);
  if (isIdle_) all_.idle_.erase(idle_);
  if (counted_) --all_.open_;
}

int HeldDirectory::Acquire() {
  std::lock_guard lock(all_.mutex_);
  return AcquireLocked();
}

int HeldDirectory::AcquireLocked() {
  ++uses_;
  if (isIdle_) {
    all_.idle_.erase(idle_);
    isIdle_ = false;
  }
  if (directory_.InitCheck() != 0) return directory_.InitCheck();
  if (!directory_.Parked()) return 0;
  if (!parent_) return -EBADF;  // never parked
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
  if (--uses_ > 0 || !counted_ || !parent_) return;
  idle_ = all_.idle_.insert(all_.idle_.end(), this);
  isIdle_ = true;
  all_.MakeRoomLocked();
}

const DirectoryFacts::Known* DirectoryFacts::Get() {
  std::call_once(once_, [this] {
    HeldDirectory::Use to(directory_);
    const struct statx* status = to.InitCheck() == 0 ? to.Get().Statx() : nullptr;
    if (status) known_ = Known{*status, to.Get().HasXattr(attributes::kDefaultAclName)};
  });
  return known_ ? &*known_ : nullptr;
}

}  // namespace zelnor
