#include "TreeCopy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "AttributeCopy.h"
#include "Copy.h"
#include "Destination.h"
#include "FoldedNames.h"
#include "ListingsAhead.h"
#include "Messages.h"
#include "Metadata.h"
#include "OpenDirectories.h"
#include "Run.h"
#include "Workers.h"
#include "storage/AttributeFormat.h"
#include "storage/BDirectory.h"
#include "storage/BSymLink.h"
#include "storage/CaseFolding.h"
#include "storage/NodeId.h"

namespace zelnor {

namespace {

constexpr size_t kEntryBufferSize = 4096;
// Entries a worker takes at once: a batch that finds nothing to copy costs the walk a wake-up of
// a worker and a worker about as much as it saves; 64 halved a re-run over 100,000 up-to-date
// files against 16, with copies as fast.
constexpr size_t kBatchSize = 64;

// A directory made here is its maker's alone while its tree is copied: searchable and writable
// by its owner, so that an ordinary user can fill a copy of a read-only directory, and closed to
// its group and to the users an ACL inherited from its parent names, who must not reach what is
// copied into it before it has its source's mode.
constexpr mode_t kWorkingMode = S_IRWXU;

// The nearest directory that exists on the way to name: name itself, or a parent of it.
Fd openNearestDirectory(const Location& destination) {
  std::string path = destination.name;
  for (;;) {
    Fd dir(openat(destination.dirFd, path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (dir.Valid() || path == "." || path == "/") return dir;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    size_t slash = path.rfind('/');
    path = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  }
}

// The result of an operand's tree, awaited by the walk that started it.
class TreeResult {
 public:
  void Set(int result) {
    std::lock_guard lock(mutex_);
    result_ = result;
    done_ = true;
    finished_.notify_all();
  }
  int Wait() {
    std::unique_lock lock(mutex_);
    finished_.wait(lock, [&] { return done_; });
    return result_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable finished_;
  bool done_ = false;
  int result_ = 0;
};

// Neighbours in the walk, handed over by their names alone, that one worker copies one after
// another, their messages in one slot reserved when the first joined, all under one hold on
// their directory. Without workers a batch of one is copied at once.
class EntryBatch : public Task {
 public:
  // slot is where the entries print, nullptr to print straight out; first is the number of the
  // first name, when names are kept together.
  EntryBatch(Run& run, DirectoryHold hold, MessageSlot* slot, uint64_t first = 0)
      : run_(run), hold_(std::move(hold)), slot_(slot), printed_(printCount()), first_(first) {}

  // An entry may join only while the walk has printed nothing since the first joined.
  bool Accepts() const { return count_ < kBatchSize && printCount() == printed_; }
  // seen: what the walk saw of the entry, which its node must still be.
  void Add(const char* name, const Seen& seen) {
    if (run_.Links().Kept()) {
      uint64_t number = run_.Links().Number();
      if (count_ == 0) first_ = number;
    }
    names_.append(name, std::strlen(name) + 1);
    seen_.push_back(seen);
    ++count_;
  }
  size_t Size() const { return count_; }
  // On a worker: copies the entries through the directories it uses for the while.
  void Do() override;
  // Copies the entries now, through the directories open as sourceFd and destinationFd.
  void CopyNow(int sourceFd, int destinationFd) { End(CopyEntries(sourceFd, destinationFd)); }

 private:
  // Copies the entries; those whose names are to be claimed go on once claimed.
  int CopyEntries(int sourceFd, int destinationFd);
  // Hands the entries from index on (their names at rest) back to the workers, to be copied
  // while this one copies a large file.
  void HandBackRest(size_t index, const char* rest);
  void End(int result);

  Run& run_;
  DirectoryHold hold_;
  MessageSlot* slot_;
  unsigned long printed_;
  std::string names_;  // each with its terminating NUL
  std::vector<Seen> seen_;
  size_t count_ = 0;
  uint64_t first_;
  std::vector<AwaitingClaim> awaiting_;
};

// An entry of a batch whose name is claimed in the walk's order, copied then; its messages go
// where the batch had come to.
class ClaimedEntry : public Task {
 public:
  ClaimedEntry(Run& run, DirectoryHold hold, const char* name, const struct statx& status,
               MessageSlot* slot)
      : run_(run), hold_(std::move(hold)), name_(name), status_(status), slot_(slot) {}
  HardLinkClaim* Claim() { return &claim_; }
  void Do() override;

 private:
  Run& run_;
  DirectoryHold hold_;
  std::string name_;
  struct statx status_;
  MessageSlot* slot_;
  HardLinkClaim claim_;
};

}  // namespace

class DirectoryCopy {
 public:
  // What a finished directory passes up: its result, to its parent or to the operand's waiter.
  class Outcome {
   public:
    Outcome(DirectoryHold parent, TreeResult* operand, int result)
        : parent_(std::move(parent)), operand_(operand), result_(result) {}
    void Pass() {
      if (operand_) {
        operand_->Set(result_);
      } else {
        parent_.Release(result_);
      }
    }

   private:
    DirectoryHold parent_;
    TreeResult* operand_;
    int result_;
  };

  // The copy of a directory whose sides were just opened, held by the walk through the hold
  // returned; parent is empty and operand given for an operand's tree, whose result goes there.
  // unread is the source directory as looked at, kept where it could not be opened for reading.
  static DirectoryHold Start(Run& run, const struct statx& status, BDirectory from, BNode unread,
                             BDirectory to, const Location& source, const Location& destination,
                             bool fresh, bool reusedLink, DirectoryHold parent,
                             TreeResult* operand) {
    return DirectoryHold(new DirectoryCopy(run, status, std::move(from), std::move(unread),
                                           std::move(to), source, destination, fresh, reusedLink,
                                           std::move(parent), operand));
  }

  HeldDirectory& Source() { return source_; }
  HeldDirectory& Destination() { return destination_; }
  DirectoryFacts* Facts() { return &facts_; }

  // The walk uses both sides while it reads the directory and copies its entries, and lets them
  // go while it walks a subdirectory; 0 while it uses them, else why one cannot be opened again.
  int Enter() {
    walkSource_.emplace(source_);
    walkDestination_.emplace(destination_);
    return walkSource_->InitCheck() != 0 ? walkSource_->InitCheck() : walkDestination_->InitCheck();
  }
  void Leave() {
    walkSource_.reset();
    walkDestination_.reset();
  }
  bool Inside() const { return SourceFd() >= 0 && DestinationFd() >= 0; }
  BDirectory& Reading() { return walkSource_->Get(); }
  int SourceFd() const { return walkSource_ ? walkSource_->Fd() : -1; }
  int DestinationFd() const { return walkDestination_ ? walkDestination_->Fd() : -1; }

  const char* SourcePath() const { return sourcePath_.c_str(); }
  const char* DestinationPath() const { return destinationPath_.c_str(); }
  bool Fresh() const { return fresh_; }

  // Hands over an entry by its name: at once without workers, else in a batch with its
  // neighbours.
  void AddEntry(const char* name, const Seen& seen) {
    run_.Progress().Found(0);  // its job tells its size
    if (!run_.Started()) {
      EntryBatch one(run_, DirectoryHold(this), nullptr);
      one.Add(name, seen);
      one.CopyNow(SourceFd(), DestinationFd());
      return;
    }
    if (batch_ && !batch_->Accepts()) SubmitJobs();
    if (!batch_)
      batch_ = std::make_unique<EntryBatch>(run_, DirectoryHold(this), run_.Messages().Reserve());
    batch_->Add(name, seen);
  }
  // The earlier entry of the directory whose name differs from name only in case, where the
  // destination folds case, or nullptr. The walk asks for each entry, in its order.
  const std::string* EarlierFoldedLike(const char* name) {
    if (!foldsCase_) foldsCase_ = foldsCase(DestinationFd());
    if (!*foldsCase_) return nullptr;
    if (!folded_) folded_ = std::make_unique<FoldedNames>();
    return folded_->Claim(name);
  }

  // Has a worker read the listings of the subdirectories named (each with its NUL), which the
  // walk meets next, while it copies what comes before them.
  void ReadAhead(std::string names, size_t count) {
    ahead_ = std::make_shared<ListingsAhead>(std::move(names), count, run_.ListingsHeld());
    StartReader();
  }
  // The listing of the subdirectory name, found as status, if one was read ahead.
  std::optional<ListingsAhead::Listing> TakeListing(const char* name, const struct statx& status) {
    if (!ahead_) return std::nullopt;
    std::optional<ListingsAhead::Listing> listing = ahead_->Take(name, status);
    StartReader();
    return listing;
  }

  // Hands the entries gathered so far to a worker.
  void SubmitJobs() {
    if (!batch_) return;
    size_t size = batch_->Size();
    run_.Started()->Submit(lane_, std::move(batch_), size);
  }

  // The walk is done with the directory: what its finish prints comes after everything the walk
  // has printed so far, whichever thread finishes it.
  void EndWalk() {
    Leave();
    if (run_.Started()) finishSlot_ = run_.Messages().Reserve();
  }

 private:
  friend class DirectoryHold;

  DirectoryCopy(Run& run, const struct statx& status, BDirectory from, BNode unread, BDirectory to,
                const Location& source, const Location& destination, bool fresh, bool reusedLink,
                DirectoryHold parent, TreeResult* operand)
      : run_(run),
        status_(status),
        parent_(std::move(parent)),
        source_(run.Directories(), std::move(from), parent_ ? &parent_->source_ : nullptr),
        destination_(run.Directories(), std::move(to), parent_ ? &parent_->destination_ : nullptr),
        facts_(destination_),
        unread_(std::move(unread)),
        destinationName_(destination.name),
        destinationPath_(destination.path),
        sourcePath_(source.path),
        fresh_(fresh),
        reusedLink_(reusedLink),
        operand_(operand),
        lane_(run.Started() ? run.Started()->NewLane() : nullptr) {}

  void StartReader();

  // Folds in the result of a hold let go; true for the last one.
  bool LetGo(int result) {
    if (result != 0) result_.store(1);
    return pending_.fetch_sub(1) == 1;
  }

  // Sets the directory's metadata; what is to be passed up once it is freed.
  Outcome Finish() {
    {
      PrintingInto printing(finishSlot_);
      if (SetMetadata() != 0) result_.store(1);
    }
    return Outcome(std::move(parent_), operand_, result_.load());
  }

  // After the whole tree, so that the entries written into the directory move neither its mode
  // (it stayed open to its owner while filled) nor its times; 0, or 1 after the message.
  int SetMetadata() {
    HeldDirectory::Use to(destination_);
    if (to.InitCheck() != 0) {
      sayFailure(to.InitCheck(), destinationPath_.c_str(), "Zelnor: directory %s cannot open\n",
                 destinationPath_.c_str());
      return 1;
    }
    if (!run_.options.preserve) {
      SetMkdirMode(to.Get());
      return 0;
    }
    HeldDirectory::Use from(source_);
    if (from.InitCheck() == 0) return Preserve(from.Get(), to.Get());
    if (from.Get().Parked()) {
      sayFailure(from.InitCheck(), sourcePath_.c_str(), "Zelnor: directory %s cannot open\n",
                 sourcePath_.c_str());
      return 1;
    }
    return Preserve(unread_, to.Get());  // a source directory that could not be read
  }

  // The attributes and metadata of a made directory, the times of any; 0, or 1 after the
  // message.
  int Preserve(BNode& source, BDirectory& to) {
    Announcement none;
    AttributesCopied copied =
        fresh_ ? copyAttributes(source, to, sourcePath_.c_str(), destinationPath_.c_str(), none)
               : AttributesCopied::kAll;
    if (copied == AttributesCopied::kFailed) return 1;
    int result = copied == AttributesCopied::kNotAllKept ? 1 : 0;
    MetadataFailure failed = fresh_ ? CopyMetadata(source, to) : MetadataFailure();
    // A directory that has its times already is not touched: a run that copies nothing into a
    // tree writes nothing to it.
    if (!failed && reusedLink_) {
      failed = PreserveLinkTime(source);
    } else if (!failed && (fresh_ || !haveSameTimes(source, to))) {
      failed = preserveTime(source, to);
    }
    if (!failed) return result;
    sayFailure(failed.error, destinationPath_.c_str(), "Zelnor: %s cannot set its %s\n",
               destinationPath_.c_str(), failed.what.c_str());
    return 1;
  }

  // The times of the link the operand's copy was reached through. Whoever can write the
  // directory it is in may have put another node at its name by now: only a link of one name
  // gets them, through the node opened and looked at, so that no other node's times are set.
  MetadataFailure PreserveLinkTime(BNode& source) {
    std::optional<HeldDirectory::Use> up;
    if (parent_) up.emplace(parent_->destination_);
    BNode link = BNode::Open(up ? up->Fd() : AT_FDCWD, destinationName_.c_str(), Follow::kNever);
    if (link.InitCheck() != 0) return {"times", link.InitCheck()};
    const struct statx* status = link.Statx();
    if (!status || !S_ISLNK(status->stx_mode) || status->stx_nlink > 1) return {"times", 0};
    return haveSameTimes(source, link) ? MetadataFailure() : preserveTime(source, link);
  }

  // Without -p a made directory gets the mode mkdir would have given it.
  void SetMkdirMode(BDirectory& to) {
    if (!fresh_) return;
    const struct statx* made = to.Statx();
    mode_t inherited = made ? made->stx_mode & S_ISGID : 0;
    mode_t mode = (status_.stx_mode & 01777 & ~run_.Umask()) | inherited;
    if (made && (made->stx_mode & 07777) == mode) return;  // the working mode is that mode
    // Should this fail, the working mode stays.
    (void)to.SetPermissions(mode);
  }

  // What a file gets: owner, group, every mode bit, the ACLs, the metadata xattrs. A new
  // directory inherits its parent's default ACL as both of its own ACLs.
  MetadataFailure CopyMetadata(BNode& source, BDirectory& to) {
    const DirectoryFacts::Known* facts = facts_.Get();
    bool inherited = facts && facts->defaultAcl;
    // The inherited ACL goes before the mode gives its mask the group bits.
    MetadataFailure failed =
        inherited ? dropInheritedAcl(source, to, attributes::kAccessAclName) : MetadataFailure();
    if (!failed) failed = copyPermissions(source, to);
    if (!failed) failed = copyDefaultAcl(source, to, inherited);
    if (!failed) failed = copyMetadataXattrs(source, to);
    return failed;
  }

  Run& run_;
  struct statx status_;   // of the source directory, read before its tree
  DirectoryHold parent_;  // before the sides, whose parents are its sides
  HeldDirectory source_;
  HeldDirectory destination_;
  DirectoryFacts facts_;  // of destination_
  std::optional<HeldDirectory::Use> walkSource_;
  std::optional<HeldDirectory::Use> walkDestination_;
  BNode unread_;  // the source directory looked at, when it could not be opened for reading
  std::string destinationName_;
  std::string destinationPath_;
  std::string sourcePath_;
  bool fresh_;
  bool reusedLink_;
  TreeResult* operand_;
  std::shared_ptr<Workers::Lane> lane_;  // of the destination directory's files
  std::unique_ptr<EntryBatch> batch_;
  std::shared_ptr<ListingsAhead> ahead_;  // of the subdirectories in the piece the walk reads
  std::optional<bool> foldsCase_;         // the destination's, once the walk asked
  std::unique_ptr<FoldedNames> folded_;   // where it does
  MessageSlot* finishSlot_ = nullptr;
  std::atomic<int> pending_{0};
  std::atomic<int> result_{0};
};

DirectoryHold::DirectoryHold(DirectoryCopy* directory) : directory_(directory) {
  if (directory_) directory_->pending_.fetch_add(1);
}

namespace {

// Reads listings ahead of the walk through a directory's source, which it holds meanwhile.
class ListingReader : public Task {
 public:
  ListingReader(Run& run, DirectoryHold hold, std::shared_ptr<ListingsAhead> ahead)
      : run_(run), hold_(std::move(hold)), ahead_(std::move(ahead)) {}
  void Do() override {
    HeldDirectory::Use from(hold_->Source());
    // A transfer buffer: a buffer of its own to read into would be one more to keep.
    BufferLoan buffer = run_.LendBuffer();
    ahead_->Read(from.Fd(), buffer.Get().data(), kListingBuffer);
  }

 private:
  static constexpr size_t kListingBuffer = 32768;
  Run& run_;
  DirectoryHold hold_;
  std::shared_ptr<ListingsAhead> ahead_;
};

}  // namespace

void DirectoryCopy::StartReader() {
  // It goes before the copies waiting: the walk comes to the directories it reads soon.
  if (ahead_->WantsReader())
    run_.Started()->SubmitFirst(std::make_unique<ListingReader>(run_, DirectoryHold(this), ahead_));
}

void DirectoryHold::Release(int result) {
  DirectoryCopy* directory = std::exchange(directory_, nullptr);
  if (!directory || !directory->LetGo(result)) return;
  DirectoryCopy::Outcome outcome = directory->Finish();
  delete directory;  // its directories are closed before its parent's finish may need room
  outcome.Pass();
}

namespace {

// A file whose data takes a worker longer than a batch of small files: the rest of its batch is
// not left to wait for it.
constexpr uint64_t kLargeFile = 1 << 20;

// Where an entry of a directory copy is and is copied to, through the directories open as
// sourceFd and destinationFd.
class EntryLocations {
 public:
  EntryLocations(DirectoryCopy& directory, int sourceFd, int destinationFd, const char* name) {
    joinPath(sourcePath_, directory.SourcePath(), name);
    joinPath(destinationPath_, directory.DestinationPath(), name);
    source = {sourceFd, name, sourcePath_};
    destination = {destinationFd, name, destinationPath_, directory.Facts()};
  }
  EntryLocations(const EntryLocations&) = delete;
  EntryLocations& operator=(const EntryLocations&) = delete;

  Location source;
  Location destination;

 private:
  char sourcePath_[kPathSize];
  char destinationPath_[kPathSize];
};

}  // namespace

void EntryBatch::Do() {
  DirectoryCopy& directory = *hold_.operator->();
  int result;
  {
    HeldDirectory::Use from(directory.Source()), to(directory.Destination());
    result = CopyEntries(from.Fd(), to.Fd());
  }
  End(result);
}

int EntryBatch::CopyEntries(int sourceFd, int destinationFd) {
  PrintingInto printing(slot_);
  DirectoryCopy& directory = *hold_.operator->();
  int result = 0;
  const char* name = names_.data();
  for (size_t index = 0; index < count_; ++index, name += std::strlen(name) + 1) {
    EntryLocations entry(directory, sourceFd, destinationFd, name);
    if (!directory.Fresh())
      if (int skipped = skipByLook(run_, entry.source, entry.destination, seen_[index]);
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
      auto then = std::make_unique<ClaimedEntry>(run_, hold_.Share(), name, status,
                                                 slot_ ? run_.Messages().Reserve() : nullptr);
      HardLinkClaim* claim = then->Claim();
      awaiting_.push_back({status, claim, std::move(then)});
      continue;
    }
    if (slot_ && index + 1 < count_ && S_ISREG(status.stx_mode) && status.stx_size >= kLargeFile)
      HandBackRest(index + 1, name + std::strlen(name) + 1);
    result |= copyNamed(run_, node, entry.source, entry.destination, directory.Fresh());
  }
  return result;
}

void EntryBatch::HandBackRest(size_t index, const char* rest) {
  // This entry prints into a slot of its own; the rest comes after it.
  MessageSlot* after = run_.Messages().ReserveFollowing();
  auto batch = std::make_unique<EntryBatch>(run_, hold_.Share(), after, first_ + index);
  batch->names_.assign(rest, static_cast<size_t>(names_.data() + names_.size() - rest));
  batch->seen_.assign(seen_.begin() + static_cast<std::ptrdiff_t>(index), seen_.end());
  batch->count_ = count_ - index;
  count_ = index;
  seen_.resize(index);
  size_t size = batch->count_;
  run_.Started()->HandBack(std::move(batch), size);
}

void EntryBatch::End(int result) {
  if (run_.Links().Kept())
    // With workers the claimed names are handed over at once, before anything else; without,
    // they are copied now.
    for (std::unique_ptr<Task>& task :
         run_.Links().Looked(first_, first_ + count_, std::move(awaiting_), run_.Started()))
      task->Do();
  hold_.Release(result);
}

void ClaimedEntry::Do() {
  int result;
  {
    PrintingInto printing(slot_);
    DirectoryCopy& directory = *hold_.operator->();
    HeldDirectory::Use from(directory.Source()), to(directory.Destination());
    EntryLocations entry(directory, from.Fd(), to.Fd(), name_.c_str());
    result = copyClaimed(run_, status_, entry.source, entry.destination, directory.Fresh(), claim_);
  }
  hold_.Release(result);
}

namespace {

// Whether an entry may be a directory, as the listing tells: one it does not tell of is
// looked at by the walk, like a directory.
bool mayBeDirectory(const zelnor::dirent& entry) {
  return entry.d_type == DT_DIR || entry.d_type == DT_UNKNOWN;
}

// Turns away an entry whose name differs only in case from an earlier entry's, where the
// destination folds case: its copy would replace the one just made, and the tree is not copied
// whole either way. The earlier one is copied even should its copy fail. True after the message.
bool refusedForCase(Run& run, const DirectoryHold& directory, const Location& source,
                    const Location& destination, const char* name) {
  if (!directory->EarlierFoldedLike(name)) return false;
  run.Progress().Found(0);
  run.Progress().Done(0, 1);
  say("Zelnor: will not overwrite just-created %s/%s with %s/%s\n", destination.path, name,
      source.path, name);
  return true;
}

int walkEntries(Run& run, const char* entries, int count, const DirectoryHold& directory,
                const Location& source, const Location& destination, bool fresh) {
  int result = 0;
  char path[kPathSize];
  for (const char* at = entries; count-- > 0;) {
    const auto* entry = reinterpret_cast<const zelnor::dirent*>(at);
    at += entry->d_reclen;
    const char* name = entry->d_name;
    if (entry->d_ino == 0 || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    size_t length = std::strlen(name);
    // The joined path, with its slash, may fill the buffer but for its terminating NUL.
    if (std::strlen(source.path) + 1 + length > kPathSize - 1) {
      say("Zelnor: %s/%s Name too long\n", source.path, name);
      result = 1;
      continue;
    }
    if (refusedForCase(run, directory, source, destination, name)) {
      result = 1;
      continue;
    }
    if (mayBeDirectory(*entry)) {
      joinPath(path, source.path, name);
      result |= copyEntry(run, {directory->SourceFd(), name, path},
                          {directory->DestinationFd(), ".", destination.path, directory->Facts()},
                          fresh, directory, Seen::Listed(entry->d_type));
      if (!directory->Inside()) break;  // the walk could not come back to the directory
      continue;
    }
    if (std::strlen(destination.path) + length > kPathSize - 2) {
      say("Zelnor: %s/%s name too long\n", destination.path, name);
      result = 1;
      continue;
    }
    directory->AddEntry(name, Seen::Listed(entry->d_type));
  }
  return result;
}

// Has the listings of the subdirectories among count entries read ahead of the walk.
void readAhead(const DirectoryHold& directory, const char* entries, int count) {
  std::string names;
  size_t found = 0;
  for (const char* at = entries; count-- > 0;) {
    const auto* entry = reinterpret_cast<const zelnor::dirent*>(at);
    at += entry->d_reclen;
    if (entry->d_type != DT_DIR || std::strcmp(entry->d_name, ".") == 0 ||
        std::strcmp(entry->d_name, "..") == 0)
      continue;
    names.append(entry->d_name, std::strlen(entry->d_name) + 1);
    ++found;
  }
  if (found > 0) directory->ReadAhead(std::move(names), found);
}

// Copies each entry of the directory into its copy; 1 when the walk itself met a failure.
int recursiveCopy(Run& run, const DirectoryHold& directory, const Location& source,
                  const Location& destination, bool fresh) {
  if (int entered = directory->Enter(); entered != 0) {
    sayFailure(entered, source.path, "Zelnor: directory %s cannot open\n", source.path);
    return 1;
  }
  BDirectory& from = directory->Reading();
  if (int rewound = from.Rewind(); rewound != 0) {
    sayFailure(rewound, source.path, "Zelnor: directory %s cannot open\n", source.path);
    return 1;
  }
  std::vector<char> buffer(kEntryBufferSize);
  auto* entries = reinterpret_cast<zelnor::dirent*>(buffer.data());
  int result = 0;
  for (;;) {
    int count = from.GetNextDirents(entries, buffer.size(), INT_MAX);
    if (count == 0) break;
    if (count < 0) {
      sayFailure(count, source.path, "Zelnor: %s read error\n", source.path);
      return 1;
    }
    if (run.Started()) readAhead(directory, buffer.data(), count);
    result |= walkEntries(run, buffer.data(), count, directory, source, destination, fresh);
    if (!directory->Inside()) {
      say("Zelnor: directory %s cannot open\n",
          directory->SourceFd() < 0 ? source.path : destination.path);
      return 1;
    }
  }
  return result;
}

// Makes the destination directory or checks the one there; false after its message. Inside a
// tree a link is never followed: whatever it leads to, it is no directory to merge into.
bool makeRoom(const Options& options, const Location& destination, const AtName& existing,
              bool inTree) {
  if (inTree && existing.IsLink()) {
    say("Zelnor: %s is not a directory\n", destination.path);
    return false;
  }
  if (!existing.found) {
    if (mkdirat(destination.dirFd, destination.name, kWorkingMode) < 0) {
      sayFailure(errno, destination.path, "Zelnor: cannot make directory %s\n", destination.path);
      return false;
    }
    if (options.verbose) say("Directory %s is created\n", destination.path);
    return true;
  }
  if (!S_ISDIR(existing.target.st_mode)) {
    say("Zelnor: %s is not a directory\n", destination.path);
    return false;
  }
  return true;
}

// Opens into to the directory that the link at the operand's copy name leads to, when that link
// is the caller's own and the one looked at as existing: another user's link could lead the copy
// anywhere. Its text is read from the link opened and followed from the directory it is in,
// never through its name again. 0 (to telling how its open went), or -ELOOP for a link not to
// go through.
int openThroughLink(const Location& destination, const AtName& existing, BDirectory* to) {
  if (existing.own.st_uid != geteuid()) return -ELOOP;
  Parent parent;
  openParent(destination, &parent);
  BSymLink link(BNode::Open(parent.fd, parent.leaf, Follow::kNever));
  struct stat now;
  if (link.InitCheck() != 0 || link.GetStat(&now) != 0 || !S_ISLNK(now.st_mode) ||
      NodeId::Of(now) != NodeId::Of(existing.own))
    return -ELOOP;
  std::string text;
  if (link.ReadLink(&text) < 0) return -ELOOP;
  // The operand's copy is never parked: its directory is not reopened by this name.
  *to = BDirectory(parent.fd, text.c_str(), Follow::kLink);
  return 0;
}

// Whether the open directory is the root of a mount; false where the kernel cannot tell.
bool isMountRoot(BDirectory& directory) {
  const struct statx* status = directory.Statx();
  return status && (status->stx_attributes_mask & status->stx_attributes & STATX_ATTR_MOUNT_ROOT);
}

}  // namespace

bool copiesIntoItself(Run& run, BNode& node, const Location& destination, bool operand) {
  const struct statx* source = node.Statx();
  if (source && run.MadeDirectories().Contains(NodeId::Of(*source))) return true;
  if (!operand) return false;
  Fd dir = openNearestDirectory(destination);
  while (source && dir.Valid()) {
    struct stat here;
    if (fstat(dir.Get(), &here) < 0) return false;
    if (NodeId::Of(here) == NodeId::Of(*source)) return true;
    Fd up(openat(dir.Get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat above;
    if (!up.Valid() || fstat(up.Get(), &above) < 0) return false;
    if (NodeId::Of(above) == NodeId::Of(here)) return false;  // the root
    dir = std::move(up);
  }
  return false;
}

int copyDirectory(Run& run, BNode& node, const Location& source, const Location& destination,
                  const AtName& existing, const DirectoryHold* parent) {
  if (parent) (*parent)->SubmitJobs();  // workers go on with them while this tree is walked
  struct statx status = *node.Statx();
  BDirectory from(source.dirFd, source.name, Follow::kNever);
  // Another node, no directory, has taken the name since it was looked at.
  if (from.InitCheck() == -ENOTDIR || from.InitCheck() == -ELOOP) return replaced(source);
  // A directory that cannot be read has no tree below it: the node looked at is kept to give its
  // copy its attributes. Of one that can, a descriptor for each level would be too many.
  BNode unread = from.InitCheck() != 0 ? std::move(node) : BNode();
  node.Unset();
  if (from.InitCheck() == 0) {
    // The directory read must be the one looked at: its copy is given that one's owner and mode.
    const struct statx* opened = from.Statx();
    if (!opened || !isSameNode(*opened, status)) {
      return replaced(source);
    }
    status = *opened;
    if (parent)
      if (std::optional<ListingsAhead::Listing> listing =
              (*parent)->TakeListing(source.name, status)) {
        status = listing->status;
        from.AdoptListing(std::move(listing->records));
      }
    from.AdoptStatx(status);
  }
  bool inTree = parent != nullptr;
  if (!makeRoom(run.options, destination, existing, inTree)) return 1;
  // Only the operand's own copy may be reached through a link, one of the caller's own that was
  // there when it was looked at. A directory made or found here is opened as what it is, so
  // that whoever can change the directory it is in cannot swap it for a link meanwhile.
  bool throughLink = !inTree && existing.IsLink();
  BDirectory to;
  int refused = throughLink ? openThroughLink(destination, existing, &to) : 0;
  if (!throughLink) to = BDirectory(destination.dirFd, destination.name, Follow::kNever);
  if (refused != 0 || to.InitCheck() != 0) {
    if (refused != 0 ||
        (!throughLink && (to.InitCheck() == -ELOOP || to.InitCheck() == -ENOTDIR))) {
      // A link, or another node, took the directory's place since it was looked at.
      say("Zelnor: %s is not a directory\n", destination.path);
    } else {
      sayFailure(to.InitCheck(), destination.path, "Zelnor: directory %s cannot open\n",
                 destination.path);
    }
    return 1;
  }
  if (inTree && existing.found && isMountRoot(to)) {
    // Another file system or a bind mount inside the destination: the user did not name it.
    say("Zelnor: directory %s cannot open\n", destination.path);
    return 1;
  }
  const struct statx* made = !existing.found ? to.Statx() : nullptr;
  if (made) run.MadeDirectories().Add(NodeId::Of(*made));
  if (!parent)
    (void)run.WorkersFor(source.path, destination.path);  // without workers every job runs at once
  bool fresh = !existing.found;
  TreeResult operand;
  DirectoryHold walk = DirectoryCopy::Start(
      run, status, std::move(from), std::move(unread), std::move(to), source, destination, fresh,
      existing.IsLink(), parent ? parent->Share() : DirectoryHold(), parent ? nullptr : &operand);
  // The parent's directories are not needed while this tree is walked: others may use their
  // descriptors.
  if (parent) (*parent)->Leave();
  int walked = recursiveCopy(run, walk, source, destination, fresh);
  walk->SubmitJobs();
  walk->EndWalk();
  walk.Release(walked);
  if (!parent) {
    run.Progress().WalkEnded();
    return operand.Wait();
  }
  (void)(*parent)->Enter();  // the parent's walk tells when it cannot come back
  return 0;
}

void handOver(Run&, const DirectoryHold& parent, const char* name, const Seen& seen) {
  parent->AddEntry(name, seen);
}

}  // namespace zelnor
