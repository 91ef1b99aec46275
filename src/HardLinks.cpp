#include "HardLinks.h"

namespace zelnor {

void SharedCopy::Placed(const std::string& path, NodeId node) {
  std::lock_guard lock(mutex_);
  path_ = path;
  node_ = node;
  placed_ = done_ = true;
  settled_.notify_all();
}

void SharedCopy::NotPlaced() {
  std::lock_guard lock(mutex_);
  done_ = true;
  settled_.notify_all();
}

bool SharedCopy::WaitForCopy(std::string* path, NodeId* node) {
  std::unique_lock lock(mutex_);
  settled_.wait(lock, [&] { return done_; });
  *path = path_;
  *node = node_;
  return placed_;
}

void FirstCopy::Placed(const char* path, NodeId node) {
  if (!copy_ || !path) return;
  copy_->Placed(path, node);
  copy_ = nullptr;
}

HardLinkClaim HardLinks::ClaimNow(const struct statx& source) {
  std::lock_guard lock(mutex_);
  claimed_ = ++numbered_;
  return ClaimLocked(source);
}

void HardLinks::Looked(uint64_t first, uint64_t end, std::vector<AwaitingClaim> awaiting,
                       JobRunner& jobs) {
  // The range's place is made before the lock is taken: the allocator may wait for a lock of its
  // own.
  std::map<uint64_t, Range> made;
  auto node = made.extract(made.emplace(first, Range{end, std::move(awaiting)}).first);
  std::lock_guard lock(mutex_);
  looked_.insert(std::move(node));
  for (auto next = looked_.begin(); next != looked_.end() && next->first == claimed_;
       next = looked_.erase(next)) {
    for (AwaitingClaim& name : next->second.awaiting) {
      *name.claim = ClaimLocked(name.status);
      jobs.SubmitFirst(std::move(name.then));  // never waits
    }
    claimed_ = next->second.end;
  }
}

HardLinkClaim HardLinks::ClaimLocked(const struct statx& source) {
  if (!ToClaim(source)) return {};
  NodeId key = NodeId::Of(source);
  Entry& entry = byNode_[key];
  HardLinkClaim claim{entry.copy, !entry.copy};
  if (claim.first) claim.copy = entry.copy = std::make_shared<SharedCopy>();
  // Once every name is claimed no other can come: the jobs hold what they still need.
  if (++entry.names >= source.stx_nlink) byNode_.erase(key);
  return claim;
}

}  // namespace zelnor
