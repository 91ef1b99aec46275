#include "DirectoryWalk.h"

#include <utility>

#include "EntryJobs.h"
#include "FoldedNames.h"
#include "Messages.h"
#include "Run.h"
#include "storage/CaseFolding.h"

namespace zelnor {

DirectoryWalk::DirectoryWalk(Run& run, DirectoryHold directory)
    : run_(run),
      directory_(std::move(directory)),
      lane_(run.Started() ? run.Started()->NewLane() : nullptr) {}

DirectoryWalk::~DirectoryWalk() = default;

int DirectoryWalk::Enter() {
  source_.emplace(directory_->Source());
  destination_.emplace(directory_->Destination());
  return source_->InitCheck() != 0 ? source_->InitCheck() : destination_->InitCheck();
}

void DirectoryWalk::Leave() {
  source_.reset();
  destination_.reset();
}

void DirectoryWalk::AddEntry(const char* name, const Seen& seen) {
  run_.Progress().Found(0);  // its job tells its size
  if (!run_.Started()) {
    EntryBatch one(run_, directory_.Share(), nullptr);
    one.Add(name, seen);
    one.CopyNow(SourceFd(), DestinationFd());
    return;
  }
  if (batch_ && !batch_->Accepts()) SubmitJobs();
  if (!batch_)
    batch_ = std::make_unique<EntryBatch>(run_, directory_.Share(), run_.Messages().Reserve());
  batch_->Add(name, seen);
}

void DirectoryWalk::SubmitJobs() {
  if (!batch_) return;
  size_t size = batch_->Size();
  run_.Started()->Submit(lane_, std::move(batch_), size);
}

const std::string* DirectoryWalk::EarlierFoldedLike(const char* name) {
  if (!foldsCase_) foldsCase_ = foldsCase(DestinationFd());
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
    run_.Started()->SubmitFirst(std::make_unique<ListingReader>(run_, directory_.Share(), ahead_));
}

void DirectoryWalk::End(int walked) {
  SubmitJobs();
  Leave();
  // What the directory's finish prints comes after everything the walk has printed so far.
  if (run_.Started()) directory_->FinishInto(run_.Messages().Reserve());
  directory_.Release(walked);
}

}  // namespace zelnor
