// Regular files with several names among everything one run copies under -a: the first name the
// walk meets is copied, and each later name becomes a hard link to that copy, made only once the
// copy has its name. Where there is no copy to link to (the first copy failed or was not made)
// or the link cannot be made, a later name is copied as a file of its own.
#pragma once

#include <sys/stat.h>

#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "JobRunner.h"
#include "storage/NodeId.h"

namespace zelnor {

class Run;

// The copy that the names of one source file share.
class SharedCopy {
 public:
  // The first copy has its name at path, beneath the run's target directory, as node.
  void Placed(const std::string& path, NodeId node);
  // The first name was not copied.
  void NotPlaced();
  // Waits until the first name is done; false when it left no copy to link to.
  bool WaitForCopy(std::string* path, NodeId* node);

 private:
  std::mutex mutex_;
  std::condition_variable settled_;
  bool done_ = false;
  bool placed_ = false;
  std::string path_;
  NodeId node_;
};

// What one name of a source file is among the names of its node.
struct HardLinkClaim {
  std::shared_ptr<SharedCopy> copy;  // nullptr: not a file whose names are kept together
  bool first = false;                // the name that is copied; the others link to its copy
};

// A name the walk handed over unseen whose job found a file of several names: its claim waits
// for those of the names met before it, and then goes on.
struct AwaitingClaim {
  struct statx status;
  HardLinkClaim* claim;       // where the claim goes, inside then
  std::unique_ptr<Job> then;  // copies the name once it is claimed
};

// The names claimed so far among everything one run copies. Claims are made in the walk's order
// though jobs look at the names they are handed in any order, and though the walks of several
// subtrees go on at once: each walk numbers the names it hands over in a segment of the walk's
// order of its own, each job tells which numbers of its segment it has looked at, and the claims
// of a range are made once every range before it is told, in its segment and in every segment
// before that one.
class HardLinks {
 public:
  // The names one walk numbers one after another, and how far their claims are made.
  struct Segment {
    struct Range {
      uint64_t end;
      std::vector<AwaitingClaim> awaiting;
    };
    uint64_t claimed = 0;               // every name numbered before it is claimed
    std::map<uint64_t, Range> looked;   // by first number, ranges beyond claimed
    std::optional<uint64_t> end;        // the number after the last, once its walk is done
    std::list<Segment>::iterator self;  // its place among the segments
  };
  // Where a walk numbers the names it hands over: its segment, and the next number in it. The
  // walking thread's alone.
  struct Cursor {
    Segment* segment = nullptr;
    uint64_t next = 0;
  };

  // Whether names are kept together at all (under -a).
  explicit HardLinks(bool kept) : kept_(kept) {}
  bool Kept() const { return kept_; }
  // Whether the name of the source node is to be claimed: a regular file with more than one
  // name, when names are kept together.
  bool ToClaim(const struct statx& source) const {
    return kept_ && S_ISREG(source.stx_mode) && source.stx_nlink > 1;
  }

  // A segment after every one so far: for the walk of an operand's tree.
  Cursor Start();
  // The number of the next name the walk at cursor hands over unseen.
  static uint64_t Number(Cursor& cursor) { return cursor.next++; }
  // A segment for a subtree whose walk goes on apart, in the walk's order where cursor stands;
  // the walk at cursor goes on in a segment after it.
  Cursor Branch(Cursor& cursor, JobRunner& jobs);
  // The walk at cursor hands over no more names.
  void End(Cursor& cursor, JobRunner& jobs);
  // Claims a name of the source node that the walk looks at itself, every name handed over
  // before it being claimed already (an operand's, between trees): a regular file with more than
  // one name, when names are kept together.
  HardLinkClaim ClaimNow(const struct statx& source);
  // The names of segment numbered first to end (not included) have been looked at, and those of
  // awaiting (in their order) are to be claimed. What goes on now, each given its claim, in the
  // walk's order (the names of every range told, up to the first range still to come), is
  // handed to jobs first (JobRunner::SubmitFirst) while the claims are still held, so that they
  // queue in the walk's order whichever thread tells: a later name's job then never runs ahead
  // of its first name's, which it waits for.
  void Looked(Segment* segment, uint64_t first, uint64_t end, std::vector<AwaitingClaim> awaiting,
              JobRunner& jobs);

 private:
  struct Entry {
    std::shared_ptr<SharedCopy> copy;
    unsigned names = 0;  // claimed so far
  };
  HardLinkClaim ClaimLocked(const struct statx& source);
  // A new segment, before the one at before.
  Segment* AddLocked(std::list<Segment>::iterator before);
  // Makes the claims every range told allows, segment after segment, letting go of each segment
  // whose names are all claimed, and hands on what goes on to jobs.
  void AdvanceLocked(JobRunner& jobs);

  const bool kept_;
  std::mutex mutex_;
  std::list<Segment> segments_;  // in the walk's order, from the first with a name unclaimed
  // Segments let go, kept for the next ones: every walk apart takes two, and would take them
  // from the allocator while every walk and job waits for this lock.
  std::list<Segment> spare_;
  std::unordered_map<NodeId, Entry, NodeId::Hash> byNode_;
};

// Settles a first name's claim when it goes out of scope: placed only when told so.
class FirstCopy {
 public:
  explicit FirstCopy(const HardLinkClaim& claim)
      : copy_(claim.first ? claim.copy.get() : nullptr) {}
  FirstCopy(const FirstCopy&) = delete;
  FirstCopy& operator=(const FirstCopy&) = delete;
  ~FirstCopy() {
    if (copy_) copy_->NotPlaced();
  }
  // Whether the copy's identity is wanted.
  bool Wanted() const { return copy_ != nullptr; }
  // The copy has its name at path beneath the run's target directory (nullptr: elsewhere, where
  // no later name can be linked to it).
  void Placed(const char* path, NodeId node);

 private:
  SharedCopy* copy_;
};

}  // namespace zelnor
