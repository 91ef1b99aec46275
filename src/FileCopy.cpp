// The copy of one regular file, its parts in the order they run: the source opened for its data
// (openSource); a new file staged beside the destination (initialMode, assumeOwnership) and
// filled by FileToPlace with the data, copied again should the source change meanwhile
// (copySteadyData), the attributes and the metadata (fillMetadata); then the placement of
// Placement.h gives it its name, and the times a driver moves on a rename are set again
// (timesBeforeRename, restoreTimesAfterRename).
#include "FileCopy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <new>
#include <optional>

#include "AttributeCopy.h"
#include "Messages.h"
#include "Metadata.h"
#include "OpenDirectories.h"
#include "Placement.h"
#include "Run.h"
#include "storage/AttributeFormat.h"
#include "storage/DataCopy.h"
#include "storage/NodeId.h"
#include "storage/StagedCopy.h"
#include "storage/TimeStep.h"

namespace zelnor {

namespace {

// Opens the data of the node opened as node, the very node whose status the copy is given: a
// regular file, or a directory a followed link leads to (which then fails at its first read).
// Nothing is opened for reading that opening could act on or a read could wait on forever.
// 0, kNoData for any other node, or -errno (-ESTALE: the node is no longer at its name).
constexpr int kNoData = 1;
int openSource(BFile* from, BNode& node) {
  const struct statx* status = node.InitCheck() == 0 ? node.Statx() : nullptr;
  if (!status) return node.InitCheck() != 0 ? node.InitCheck() : -EBADF;
  if (!S_ISREG(status->stx_mode) && !S_ISDIR(status->stx_mode)) return kNoData;
  Fd data;
  if (int result = node.ReopenForReading(&data); result != 0) return result;
  *from = BFile(std::move(data));
  from->AdoptStatx(*status);
  node.Unset();
  return 0;
}

// Counts the bytes of the data as they move, for the progress of the run; a pass that copies
// the data once more counts only what goes beyond the passes before it.
class ProgressCounter : public DataCounter {
 public:
  explicit ProgressCounter(Progress& progress) : progress_(progress) {}
  void Copied(uint64_t bytes) override {
    pass_ += bytes;
    if (pass_ <= counted_) return;
    progress_.Copied(pass_ - counted_);
    counted_ = pass_;
  }
  void Restart() { pass_ = 0; }

 private:
  Progress& progress_;
  uint64_t pass_ = 0;     // copied by this pass
  uint64_t counted_ = 0;  // counted by all of them
};

// The metadata of the copy once its data and attributes are in: owner, group and permissions
// before the capability (giving an owner clears it), the modification and access times last so
// that writing the rest does not move them. Nothing, or what could not be set.
MetadataFailure fillMetadata(const Options& options, BFile& from, BFile& to,
                             const DirectoryFacts::Known* directory) {
  // A file made in a directory with a default ACL inherits an ACL of its own, which would give
  // others rights the source never gave them: it goes before the mode gives the ACL's mask the
  // group bits, while others may open a temporary name.
  if (!directory || directory->defaultAcl)
    if (MetadataFailure failed = dropInheritedAcl(from, to, attributes::kAccessAclName))
      return failed;
  if (MetadataFailure failed = copyPermissions(from, to)) return failed;
  if (MetadataFailure failed = copyMetadataXattrs(from, to)) return failed;
  return options.preserve ? preserveOtherTimes(from, to) : MetadataFailure();
}

// Whether the source may have changed between two looks at its open descriptor: a write moves
// its size or modification time, anything else done to it (a new mode, owner, link or xattr) its
// change time. Reading, locking or cloning it moves none of them.
bool changedBetween(const struct statx& before, const struct statx& after) {
  return before.stx_size != after.stx_size || !sameTime(before.stx_mtime, after.stx_mtime) ||
         !sameTime(before.stx_ctime, after.stx_ctime);
}

constexpr int kDataPasses = 2;

// What the data of one file is copied with.
struct DataPass {
  dev_t device;  // of the destination's file system, 0 where it is not known
  DataBuffer& buffer;
  ProgressCounter& counted;
};

// Copies the data, and once more from the start if the source changed meanwhile: a copy torn
// between two versions of a file is worse than none. *changed tells that it changed during the
// last pass too. The source's status is then that of the data copied, so that the copy's mode and
// times go with its bytes, but for its access time, which the copy's own reading moved.
DataOutcome copySteadyData(BFile& from, BFile& to, const DataPass& with, bool* changed) {
  const struct statx opened = *from.Statx();
  *changed = false;
  for (int pass = 1;; ++pass) {
    const struct statx before = *from.Statx();
    DataOutcome data = copyData(from, to, with.device, with.buffer, with.counted);
    if (data.result != DataResult::kOk) return data;
    if (int error = from.Restat(); error != 0) return {DataResult::kReadError, error};
    struct statx now = *from.Statx();
    now.stx_atime = opened.stx_atime;
    from.AdoptStatx(now);
    if (!changedBetween(before, now)) return data;
    if (pass == kDataPasses) {
      *changed = true;
      return data;
    }
    with.counted.Restart();
    // A listing of its xattrs taken before the data (to stage the copy under a temporary name)
    // may be of what the source was.
    from.ForgetXattrs();
    if (data = restartData(from, to); data.result != DataResult::kOk) return data;
  }
}

// A new file is its maker's, and of its directory's group when that is the maker's too
// (whatever set-group-ID bit or mount option decides it), so giving it those costs nothing.
void assumeOwnership(const Run& run, BFile& made, const Location& destination) {
  const DirectoryFacts::Known* directory =
      destination.directory ? destination.directory->Get() : nullptr;
  if (directory && directory->status.stx_gid == run.MakersGroup())
    made.AssumeOwnership(run.Maker(), run.MakersGroup());
}

// The permission bits a copy can be made with at once, sparing their change once the rest is in
// (under a temporary name StagedCopy narrows this further): its source's where they arrive as they
// are and stay so, in a directory without a default ACL (which would decide them), none taken by
// the umask, no set-ID bit (giving an owner clears it) and the owner's write bit (without it an
// owner may not write the attributes).
std::optional<mode_t> initialMode(const Run& run, BFile& from, const Location& destination) {
  const DirectoryFacts::Known* directory =
      destination.directory ? destination.directory->Get() : nullptr;
  mode_t mode = from.Statx()->stx_mode & 07777;
  if (!directory || directory->defaultAcl || (mode & run.Umask()) != 0 || (mode & ~0777) != 0 ||
      (mode & S_IWUSR) == 0)
    return std::nullopt;
  return mode;
}

// Some drivers (FAT through FUSE) give a file the time of its rename: a copy placed by renaming
// its temporary gets again the times the temporary had, the node at the name being that very
// file. The times as the disk kept them are read before the rename, so that a disk's coarser
// steps never count as a change. Every such copy is looked at: what one rename did tells nothing
// sure of the next (a server over several back ends under one device, a time moved by the
// release or a flush rather than the rename).
struct TimesBeforeRename {
  bool wanted = false;
  struct statx status {};
};

TimesBeforeRename timesBeforeRename(const Run& run, StagedCopy& staged) {
  TimesBeforeRename before;
  if (!run.options.preserve || !*staged.TemporaryName() || staged.File().Restat() != 0)
    return before;
  before.wanted = true;
  before.status = *staged.File().Statx();
  return before;
}

// Nothing, or the times that could not be set again.
MetadataFailure restoreTimesAfterRename(const TimesBeforeRename& before, const Parent& parent) {
  if (!before.wanted) return {};
  BNode placed = BNode::Open(parent.fd, parent.leaf, Follow::kNever);
  const struct statx* now = placed.InitCheck() == 0 ? placed.Statx() : nullptr;
  const struct statx& kept = before.status;
  if (!now || !isSameNode(*now, kept))
    return {};  // another node has the name now: it is not this copy's to change
  if (sameTime(now->stx_mtime, kept.stx_mtime) && sameTime(now->stx_atime, kept.stx_atime))
    return {};
  const struct timespec modification = {kept.stx_mtime.tv_sec, kept.stx_mtime.tv_nsec};
  const struct timespec access = {kept.stx_atime.tv_sec, kept.stx_atime.tv_nsec};
  int set = placed.SetModificationAndAccessTime(modification, access);
  if (set == 0) return {};
  return {"times", set};
}

// A file as the placement takes it to its name: staged unnamed where it can be, filled with the
// source's data, attributes and metadata, then placed.
class FileToPlace final : public CopyToPlace {
 public:
  FileToPlace(const LeafAtName& leaf, BFile& from, const FileCopyNotes& notes)
      : leaf_(leaf),
        from_(from),
        first_(notes.first),
        announce_(notes.traverse ? notes.traverse->c_str() : nullptr) {}

  // Announces the link followed, as every failure before the file is staged does.
  void Announce() { announce_(); }

  StagedCopy Stage(int dirFd) override {
    return StagedCopy::NewFile(dirFd, from_, initialMode(leaf_.run, from_, leaf_.destination));
  }
  int NotStaged(int error) override {
    return NotPlaced(stagingFailure(leaf_.run.options, leaf_.existing), error);
  }
  int Complete(StagedCopy& staged, const Parent&) override;
  int NotPlaced(Placed failed, int error) override {
    announce_();
    return reportPlacement(leaf_.run.options, failed, leaf_.destination, error);
  }
  int Finish(const Parent& parent, Placed) override;

 private:
  // The data, then under -p the creation time, then the attributes and the rest of the
  // metadata; 0, or 1 after the message. A copy lacking only what its file system cannot keep is
  // still whole enough to be kept: lacking_ says so.
  int Fill(BFile& to);
  // The data, steady (copySteadyData); 0, or 1 after the message.
  int CopyData(BFile& to, const DirectoryFacts::Known* directory);

  const LeafAtName& leaf_;
  BFile& from_;
  FirstCopy* first_;
  Announcement announce_;
  bool lacking_ = false;        // placed without what its file system cannot keep
  std::optional<NodeId> made_;  // the copy, for a first name's claim
  TimesBeforeRename before_;
};

int FileToPlace::CopyData(BFile& to, const DirectoryFacts::Known* directory) {
  const char* source = leaf_.source.path;
  bool changed;
  DataOutcome data = [&] {
    BufferLoan buffer(leaf_.buffers);
    ProgressCounter counted(leaf_.run.Progress());
    DataPass pass{.device = directory ? NodeId::Of(directory->status).device : 0,
                  .buffer = buffer,
                  .counted = counted};
    return copySteadyData(from_, to, pass, &changed);
  }();
  if (data.result != DataResult::kOk) {
    announce_();
    if (data.result == DataResult::kNoBuffer) {
      say("Zelnor: out of memory\n");
    } else if (data.result == DataResult::kReadError) {
      sayFailure(data.error, source, "Zelnor: %s read error\n", source);
    } else {
      const char* destination = leaf_.destination.path;
      sayFailure(data.error, destination, "Zelnor: %s write error\n", destination);
    }
    return 1;
  }
  if (!changed) return 0;
  announce_();
  say("Zelnor: %s changed while being copied\n", source);
  return 1;
}

int FileToPlace::Fill(BFile& to) {
  const Options& options = leaf_.run.options;
  const char* source = leaf_.source.path;
  const char* destination = leaf_.destination.path;
  const DirectoryFacts::Known* directory =
      leaf_.destination.directory ? leaf_.destination.directory->Get() : nullptr;
  if (CopyData(to, directory) != 0) return 1;
  // The creation time, an xattr of its own, goes before the other attributes: ext4 then keeps
  // it in the inode and puts larger values in the attribute block, which measured about a tenth
  // faster on a tree with attributes than writing it last. Nothing of it shows before the copy
  // is complete.
  MetadataFailure failed = options.preserve ? preserveCreationTime(from_, to) : MetadataFailure();
  if (!failed) {
    AttributesCopied copied = copyAttributes(from_, to, source, destination, announce_);
    if (copied == AttributesCopied::kFailed) return 1;
    lacking_ = copied == AttributesCopied::kNotAllKept;
    failed = fillMetadata(options, from_, to, directory);
  }
  if (!failed) return 0;
  announce_();
  sayFailure(failed.error, destination, "Zelnor: %s cannot set its %s\n", destination,
             failed.what.c_str());
  return 1;
}

int FileToPlace::Complete(StagedCopy& staged, const Parent&) {
  assumeOwnership(leaf_.run, staged.File(), leaf_.destination);
  (void)from_.Lock();  // advisory: the copy goes on without it
  int filled = Fill(staged.File());
  from_.Unset();  // closing the source releases its lock
  if (filled != 0) return 1;
  if (first_ && first_->Wanted())
    if (const struct statx* made = staged.File().Statx()) made_ = NodeId::Of(*made);
  before_ = timesBeforeRename(leaf_.run, staged);
  return 0;
}

int FileToPlace::Finish(const Parent& parent, Placed) {
  const Location& destination = leaf_.destination;
  announce_();
  if (MetadataFailure failed = restoreTimesAfterRename(before_, parent)) {
    sayFailure(failed.error, destination.path, "Zelnor: %s cannot set its %s\n", destination.path,
               failed.what.c_str());
    return 1;
  }
  if (leaf_.run.options.verbose) say("%s -> %s\n", leaf_.source.path, destination.path);
  if (made_) first_->Placed(leaf_.run.BeneathTarget(destination.path), *made_);
  return lacking_ ? 1 : 0;
}

}  // namespace

int copyFile(const LeafAtName& leaf, BNode& node, const FileCopyNotes& notes) {
  BFile from;
  FileToPlace file(leaf, from, notes);
  if (int opened = openSource(&from, node); opened != 0) {
    file.Announce();
    if (opened == -ESTALE) {
      replaced(leaf.source);
    } else {
      // A node turned away for what it is has no reason of the system's.
      sayFailure(opened == kNoData ? 0 : opened, leaf.source.path, "Zelnor: cannot open %s\n",
                 leaf.source.path);
    }
    return 1;
  }
  return placeStaged(leaf, file);
}

}  // namespace zelnor
