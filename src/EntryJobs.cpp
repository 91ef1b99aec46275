#include "EntryJobs.h"

#include <sys/stat.h>

#include <cstring>
#include <utility>

#include "LeafCopy.h"
#include "ListingsAhead.h"
#include "Messages.h"
#include "Run.h"

namespace zelnor {

namespace {

// Entries a worker takes at once: a batch that finds nothing to copy costs the walk a wake-up of
// a worker and a worker about as much as it saves; 64 halved a re-run over 100,000 up-to-date
// files against 16, with copies as fast.
constexpr size_t kBatchSize = 64;
// A file whose data takes a worker longer than a batch of small files: the rest of its batch is
// not left to wait for it.
constexpr uint64_t kLargeFile = 1 << 20;
// What a listing is read into: a transfer buffer, part of it; one of its own would be one more
// to keep.
constexpr size_t kListingBuffer = 32768;

// Where an entry of a directory copy is and is copied to, through the directories open as
// sourceFd and destinationFd.
class EntryLocations {
 public:
  EntryLocations(DirectoryCopy& directory, int sourceFd, int destinationFd, const char* name)
      : source{.dirFd = sourceFd, .name = name, .path = sourcePath_, .reach = Reach::kTreeEntry},
        destination{.dirFd = destinationFd,
                    .name = name,
                    .path = destinationPath_,
                    .directory = directory.Facts(),
                    .reach = Reach::kTreeEntry},
        fresh_(directory.Freshness()) {
    joinPath(sourcePath_, directory.SourcePath(), name);
    joinPath(destinationPath_, directory.DestinationPath(), name);
  }
  EntryLocations(const EntryLocations&) = delete;
  EntryLocations& operator=(const EntryLocations&) = delete;

  // The entry's copy through buffers.
  Leaf AsLeaf(const TransferBuffers& buffers) const {
    return {.source = source, .destination = destination, .fresh = fresh_, .buffers = buffers};
  }

  const Location source;
  const Location destination;

 private:
  char sourcePath_[kPathSize];
  char destinationPath_[kPathSize];
  Fresh fresh_;
};

// An entry of a batch whose name is claimed in the walk's order, copied then; its messages go
// where the batch had come to.
class ClaimedEntry : public Job {
 public:
  struct Entry {
    const char* name;
    const struct statx& status;  // of the node opened, which its name must still be
    MessageSlot* slot;           // nullptr to print straight out
  };
  ClaimedEntry(Run& run, DirectoryHold hold, const Entry& entry)
      : run_(run),
        hold_(std::move(hold)),
        name_(entry.name),
        status_(entry.status),
        slot_(entry.slot) {}
  HardLinkClaim* Claim() { return &claim_; }
  void operator()(JobContext& context) override;

 private:
  Run& run_;
  DirectoryHold hold_;
  std::string name_;
  struct statx status_;
  MessageSlot* slot_;
  HardLinkClaim claim_;
};

void ClaimedEntry::operator()(JobContext& context) {
  int result;
  {
    PrintingInto printing(slot_);
    DirectoryCopy& directory = *hold_;
    HeldDirectory::Use from(directory.Source()), to(directory.Destination());
    EntryLocations entry(directory, from.Fd(), to.Fd(), name_.c_str());
    result = copyClaimed(run_, status_, entry.AsLeaf(context.buffers), claim_);
  }
  hold_.Release(result);
}

}  // namespace

EntryBatch::EntryBatch(Run& run, DirectoryHold hold, Size most, MessageSlot* slot)
    : run_(run),
      hold_(std::move(hold)),
      most_(most == Size::kOne ? 1 : kBatchSize),
      slot_(slot),
      printed_(printCount()) {}

bool EntryBatch::Accepts() const { return count_ < most_ && printCount() == printed_; }

void EntryBatch::Add(const char* name, const Seen& seen, HardLinks::Cursor& order) {
  if (run_.Links().Kept()) {
    uint64_t number = HardLinks::Number(order);
    if (count_ == 0) {
      segment_ = order.segment;
      first_ = number;
    }
  }
  names_.append(name, std::strlen(name) + 1);
  seen_.push_back(seen);
  ++count_;
}

void EntryBatch::operator()(JobContext& context) {
  DirectoryCopy& directory = *hold_;
  int result;
  {
    HeldDirectory::Use from(directory.Source()), to(directory.Destination());
    result = CopyEntries(from.Fd(), to.Fd(), context);
  }
  End(result);
}

int EntryBatch::CopyEntries(int sourceFd, int destinationFd, JobContext& context) {
  PrintingInto printing(slot_);
  DirectoryCopy& directory = *hold_;
  int result = 0;
  const char* name = names_.data();
  for (size_t index = 0; index < count_; ++index, name += std::strlen(name) + 1) {
    EntryLocations entry(directory, sourceFd, destinationFd, name);
    std::optional<AtName> existing;  // what -u found at the destination, for the copy to use
    if (directory.Freshness() != Fresh::kMadeByWalk)
      if (int skipped = skipByLook(run_, entry.AsLeaf(context.buffers), seen_[index], &existing);
          skipped >= 0) {
        result |= skipped;
        continue;
      }
    BNode node;
    if (!openNamed(run_, entry.source, seen_[index], &node)) {
      result = 1;
      continue;
    }
    const struct statx& status = *node.Statx();
    if (run_.Links().ToClaim(status)) {
      // What the claimed copy prints comes after what the batch has printed so far.
      auto then = std::make_unique<ClaimedEntry>(
          run_, hold_.Share(),
          ClaimedEntry::Entry{
              .name = name, .status = status, .slot = slot_ ? run_.Messages().Reserve() : nullptr});
      HardLinkClaim* claim = then->Claim();
      awaiting_.push_back({status, claim, std::move(then)});
      continue;
    }
    if (slot_ && index + 1 < count_ && S_ISREG(status.stx_mode) && status.stx_size >= kLargeFile)
      HandBackRest(index + 1, name + std::strlen(name) + 1, context);
    Leaf leaf = entry.AsLeaf(context.buffers);
    if (existing) leaf.existing = &*existing;
    result |= copyNamed(run_, node, leaf);
  }
  return result;
}

void EntryBatch::HandBackRest(size_t index, const char* rest, JobContext& context) {
  // This entry prints into a slot of its own; the rest comes after it.
  MessageSlot* after = run_.Messages().ReserveFollowing();
  auto batch = std::make_unique<EntryBatch>(run_, hold_.Share(), Size::kMany, after);
  batch->segment_ = segment_;
  batch->first_ = first_ + index;
  batch->names_.assign(rest, static_cast<size_t>(names_.data() + names_.size() - rest));
  batch->seen_.assign(seen_.begin() + static_cast<std::ptrdiff_t>(index), seen_.end());
  batch->count_ = count_ - index;
  count_ = index;
  seen_.resize(index);
  size_t size = batch->count_;
  run_.Jobs().HandBack(context, std::move(batch), size);
}

void EntryBatch::End(int result) {
  // The claimed names are handed over at once, before anything else.
  if (run_.Links().Kept())
    run_.Links().Looked(segment_, first_, first_ + count_, std::move(awaiting_), run_.Jobs());
  hold_.Release(result);
}

void ListingReader::operator()(JobContext& context) {
  HeldDirectory::Use from(hold_->Source());
  BufferLoan buffer(context.buffers);
  ahead_->Read(from.Fd(), buffer.Get().data(), kListingBuffer);
}

}  // namespace zelnor
