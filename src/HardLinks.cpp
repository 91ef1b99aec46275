#include "HardLinks.h"

#include <iterator>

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

HardLinks::Segment* HardLinks::AddLocked(std::list<Segment>::iterator before) {
  if (spare_.empty()) spare_.emplace_back();
  auto added = spare_.begin();
  segments_.splice(before, spare_, added);
  *added = Segment{};
  added->self = added;
  return &*added;
}

HardLinks::Cursor HardLinks::Start() {
  std::lock_guard lock(mutex_);
  return {AddLocked(segments_.end()), 0};
}

HardLinks::Cursor HardLinks::Branch(Cursor& cursor, JobRunner& jobs) {
  std::lock_guard lock(mutex_);
  auto at = std::next(cursor.segment->self);
  Cursor branch{AddLocked(at), 0};
  Segment* after = AddLocked(at);
  cursor.segment->end = cursor.next;
  cursor = {after, 0};
  AdvanceLocked(jobs);
  return branch;
}

void HardLinks::End(Cursor& cursor, JobRunner& jobs) {
  std::lock_guard lock(mutex_);
  cursor.segment->end = cursor.next;
  cursor.segment = nullptr;
  AdvanceLocked(jobs);
}

HardLinkClaim HardLinks::ClaimNow(const struct statx& source) {
  std::lock_guard lock(mutex_);
  return ClaimLocked(source);
}

void HardLinks::Looked(Segment* segment, uint64_t first, uint64_t end,
                       std::vector<AwaitingClaim> awaiting, JobRunner& jobs) {
  if (awaiting.empty()) {
    std::lock_guard lock(mutex_);
    // A range with nothing to claim that comes next in its segment needs no place kept for it:
    // each of its names counts as claimed.
    if (first == segment->claimed) {
      segment->claimed = end;
      AdvanceLocked(jobs);
      return;
    }
  }
  // The range's place is made before the lock is taken: the allocator may wait for a lock of its
  // own.
  std::map<uint64_t, Segment::Range> made;
  auto node = made.extract(made.emplace(first, Segment::Range{end, std::move(awaiting)}).first);
  std::lock_guard lock(mutex_);
  segment->looked.insert(std::move(node));
  AdvanceLocked(jobs);
}

void HardLinks::AdvanceLocked(JobRunner& jobs) {
  while (!segments_.empty()) {
    Segment& segment = segments_.front();
    for (auto next = segment.looked.begin();
         next != segment.looked.end() && next->first == segment.claimed;
         next = segment.looked.erase(next)) {
      for (AwaitingClaim& name : next->second.awaiting) {
        *name.claim = ClaimLocked(name.status);
        jobs.SubmitFirst(std::move(name.then));  // never waits
      }
      segment.claimed = next->second.end;
    }
    if (!segment.end || segment.claimed != *segment.end) return;
    spare_.splice(spare_.begin(), segments_, segments_.begin());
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
