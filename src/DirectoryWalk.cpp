#include "DirectoryWalk.h"

#include <utility>

#include "EntryJobs.h"
#include "FoldedNames.h"
#include "Messages.h"
#include "Run.h"
#include "storage/CaseFolding.h"

namespace zelnor {

DirectoryWalk::DirectoryWalk(Run& run, DirectoryHold directory, HardLinks::Cursor& order)
    : run_(run),
      jobs_(run.Jobs()),
      apart_(jobs_.RunsApart()),
      directory_(std::move(directory)),
      order_(order),
      lane_(jobs_.NewLane()) {}

DirectoryWalk::~DirectoryWalk() = default;

int DirectoryWalk::Enter() {
  source_.emplace(directory_->Source());
  destination_.emplace(directory_->Destination());
  return source_->InitCheck() != 0 ? source_->InitCheck() : destination_->InitCheck();
}

bool DirectoryWalk::HandsOff() const {
  return directory_->Freshness() != Fresh::kMadeByWalk && run_.WalksApart() && jobs_.TakesWalk();
}

void DirectoryWalk::Leave() {
  source_.reset();
  destination_.reset();
}

void DirectoryWalk::AddEntry(const char* name, const Seen& seen) {
  run_.Progress().Found(0);  // its job tells its size
  if (batch_ && !batch_->Accepts()) SubmitJobs();
  // A job that runs at once needs no slot of its own: it prints in its place.
  if (!batch_)
    batch_ = std::make_unique<EntryBatch>(run_, directory_.Share(),
                                          apart_ ? EntryBatch::Size::kMany : EntryBatch::Size::kOne,
                                          apart_ ? run_.Messages().Reserve() : nullptr);
  batch_->Add(name, seen, order_);
  if (!batch_->Accepts()) SubmitJobs();
}

void DirectoryWalk::SubmitJobs() {
  if (!batch_) return;
  size_t count = batch_->Count();
  jobs_.Submit(lane_, std::move(batch_), count);
}

const std::string* DirectoryWalk::EarlierFoldedLike(const char* name) {
  if (!foldsCase_) foldsCase_ = foldsCase(DestinationFd(), directory_->Folding(DestinationFd()));
  if (!*foldsCase_) return nullptr;
  if (!folded_) folded_ = std::make_unique<FoldedNames>();
  return folded_->Claim(name);
}

void DirectoryWalk::ReadAhead(std::string names, size_t count) {
  ahead_ = std::make_shared<ListingsAhead>(std::move(names), count, run_.ListingsHeld());
  StartReader();
}

std::optional<ListingsAhead::Listing> DirectoryWalk::TakeListing(const char* name,
                                                                 const struct statx& status) {
  if (!ahead_) return std::nullopt;
  std::optional<ListingsAhead::Listing> listing = ahead_->Take(name, status);
  StartReader();
  return listing;
}

void DirectoryWalk::StartReader() {
  // It goes before the copies waiting: the walk comes to the directories it reads soon.
  if (ahead_->WantsReader())
    jobs_.SubmitFirst(std::make_unique<ListingReader>(directory_.Share(), ahead_));
}

void DirectoryWalk::End(int walked) {
  SubmitJobs();
  Leave();
  // What the directory's finish prints comes after everything the walk has printed so far.
  if (apart_) directory_->FinishInto(run_.Messages().Reserve());
  directory_.Release(walked);
}

}  // namespace zelnor
