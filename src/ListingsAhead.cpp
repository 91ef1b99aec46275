#include "ListingsAhead.h"

#include <algorithm>
#include <cstring>

#include "storage/BDirectory.h"
#include "storage/NodeId.h"
#include "storage/TimeStep.h"

namespace zelnor {

namespace {

// Listings read ahead of the walk and waiting for it: a few keep it from waiting for a worker,
// more would only take memory.
constexpr size_t kMostWaiting = 4;
// A larger directory is read by the walk as it goes, in pieces.
constexpr size_t kMostBytes = 64 * 1024;
// What the whole run holds of listings read ahead, however deep its walk.
constexpr size_t kMostHeld = 1024 * 1024;

bool unchanged(const struct statx& then, const struct statx& now) {
  return NodeId::Of(then) == NodeId::Of(now) && sameTime(then.stx_ctime, now.stx_ctime) &&
         sameTime(then.stx_mtime, now.stx_mtime);
}

}  // namespace

ListingsAhead::ListingsAhead(std::string names, size_t count, std::atomic<size_t>& held)
    : names_(std::move(names)), items_(count), held_(held) {
  const char* name = names_.data();
  for (Item& item : items_) {
    item.name = name;
    name += std::strlen(name) + 1;
  }
}

ListingsAhead::~ListingsAhead() {
  for (Item& item : items_)
    if (item.state == State::kRead) held_ -= item.listing.records.size();
}

bool ListingsAhead::WantsReader() {
  std::lock_guard lock(mutex_);
  if (reader_ || ready_ >= kMostWaiting / 2) return false;
  for (size_t i = std::max<size_t>(next_, 1); i < items_.size(); ++i) {
    if (items_[i].state != State::kWaiting) continue;
    reader_ = true;
    return true;
  }
  return false;
}

void ListingsAhead::Drop(Item& item) {
  if (item.state == State::kRead) {
    --ready_;
    held_ -= item.listing.records.size();
    item.listing.records = std::vector<char>();
  }
  item.state = State::kTaken;
}

bool ListingsAhead::ReadOne(int dirFd, const char* name, char* buffer, size_t size,
                            Listing* listing) {
  BDirectory directory(dirFd, name, Follow::kNever);
  const struct statx* found = directory.InitCheck() == 0 ? directory.Statx() : nullptr;
  if (!found) return false;
  listing->status = *found;
  return directory.ReadListing(buffer, size, kMostBytes, &listing->records) == 0;
}

void ListingsAhead::Read(int dirFd, char* buffer, size_t size) {
  std::unique_lock lock(mutex_);
  // The walk comes to the first subdirectory as soon as it has read the listing: too soon for
  // a worker to read it first.
  for (size_t i = std::max<size_t>(next_, 1); i < items_.size() && dirFd >= 0 && buffer; ++i) {
    Item& item = items_[i];
    if (item.state != State::kWaiting) continue;
    if (ready_ >= kMostWaiting || held_ >= kMostHeld) break;
    item.state = State::kReading;
    lock.unlock();
    Listing read;
    bool whole = ReadOne(dirFd, item.name, buffer, size, &read);
    lock.lock();
    if (item.state == State::kTaken) continue;  // the walk came to it meanwhile
    if (whole) {
      item.listing = std::move(read);
      held_ += item.listing.records.size();
      ++ready_;
    }
    // One that could not be read is the walk's to read, and to tell of.
    item.state = whole ? State::kRead : State::kTaken;
  }
  reader_ = false;
}

std::optional<ListingsAhead::Listing> ListingsAhead::Take(const char* name,
                                                          const struct statx& status) {
  std::unique_lock lock(mutex_);
  size_t at = next_;
  while (at < items_.size() && std::strcmp(items_[at].name, name) != 0) ++at;
  if (at == items_.size()) return std::nullopt;
  // Those passed are not read any more, and what was read of them is let go.
  for (; next_ < at; ++next_) Drop(items_[next_]);
  ++next_;
  Item& item = items_[at];
  // One being read is read again by the walk: waiting for the worker to be done and to wake it
  // costs more.
  if (item.state != State::kRead) {
    Drop(item);
    return std::nullopt;
  }
  item.state = State::kTaken;
  --ready_;
  held_ -= item.listing.records.size();
  Listing listing = std::move(item.listing);
  if (!unchanged(listing.status, status)) return std::nullopt;
  return listing;
}

}  // namespace zelnor
