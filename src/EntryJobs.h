// The jobs of a tree copy: a batch of entries the walk hands over by their names, a claimed
// name of a file whose names are kept together, the reader of listings ahead of the walk. Each
// holds its directory copy (DirectoryCopy.h) while it runs. Where jobs run apart from the walk
// (JobRunner::RunsApart), each prints into the message slot reserved for it when it was handed
// over, so the output reads as the walk's order; inline it prints in its place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "DirectoryCopy.h"
#include "HardLinks.h"
#include "JobRunner.h"
#include "Location.h"

namespace zelnor {

class ListingsAhead;
class MessageSlot;
class Run;

// Neighbours in the walk, handed over by their names alone, that one job copies one after
// another, their messages in one slot reserved when the first joined, all under one hold on
// their directory.
class EntryBatch : public Job {
 public:
  // Entries that may join, at most.
  enum class Size { kOne, kMany };

  // slot is where the entries print, nullptr to print straight out.
  EntryBatch(Run& run, DirectoryHold hold, Size most, MessageSlot* slot);

  // An entry may join only while there is room and the walk has printed nothing since the first
  // joined.
  bool Accepts() const;
  // seen: what the walk saw of the entry, which its node must still be; order: where the walk
  // numbers it.
  void Add(const char* name, const Seen& seen, HardLinks::Cursor& order);
  size_t Count() const { return count_; }
  // Copies the entries through the directories it uses for the while; those whose names are to
  // be claimed go on once claimed.
  void operator()(JobContext& context) override;

 private:
  int CopyEntries(int sourceFd, int destinationFd, JobContext& context);
  // Hands the entries from index on (their names at rest) back to the runner, to be copied
  // while this one copies a large file.
  void HandBackRest(size_t index, const char* rest, JobContext& context);
  void End(int result);

  Run& run_;
  DirectoryHold hold_;
  size_t most_;
  MessageSlot* slot_;
  unsigned long printed_;
  std::string names_;  // each with its terminating NUL
  std::vector<Seen> seen_;
  size_t count_ = 0;
  HardLinks::Segment* segment_ = nullptr;  // where its names are numbered, when they are kept
  uint64_t first_ = 0;                     // together, and the number of the first
  std::vector<AwaitingClaim> awaiting_;
};

// Reads listings ahead of the walk through a directory's source, which it holds meanwhile.
class ListingReader : public Job {
 public:
  ListingReader(DirectoryHold hold, std::shared_ptr<ListingsAhead> ahead)
      : hold_(std::move(hold)), ahead_(std::move(ahead)) {}
  void operator()(JobContext& context) override;

 private:
  DirectoryHold hold_;
  std::shared_ptr<ListingsAhead> ahead_;
};

}  // namespace zelnor
