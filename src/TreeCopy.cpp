// The map of this file, top to bottom: the checks a directory passes before its copy is made
// (into itself, room at the destination, a link of the operand's, a mount inside); the walk of
// one directory's listing, entry by entry; the copy of one directory, which opens both sides,
// starts its DirectoryCopy and walks it; the subdirectory the walk meets, and the operand.
#include "TreeCopy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Destination.h"
#include "DirectoryCopy.h"
#include "DirectoryWalk.h"
#include "HardLinks.h"
#include "JobRunner.h"
#include "Messages.h"
#include "Run.h"
#include "storage/BDirectory.h"
#include "storage/BSymLink.h"
#include "storage/BufferCache.h"
#include "storage/NodeId.h"

namespace zelnor {

namespace {

constexpr size_t kEntryBufferSize = 4096;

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

// Whether a directory would be copied into its own tree: it is one this run has made (reached
// again through a mount of the destination), or, for an operand, its named destination lies in
// its tree.
bool copiesIntoItself(Run& run, BNode& node, const Location& destination) {
  const struct statx* source = node.Statx();
  if (source && run.MadeDirectories().Contains(NodeId::Of(*source))) return true;
  if (!destination.IsOperand()) return false;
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

// Makes the destination directory or checks the one there; false after its message. Inside a
// tree a link is never followed: whatever it leads to, it is no directory to merge into.
bool makeRoom(const Options& options, const Location& destination, const AtName& existing) {
  if (!destination.IsOperand() && existing.IsLink()) {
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

// Opens the destination directory, made or found by makeRoom, into to; false after the message.
// Only the operand's own copy may be reached through a link, one of the caller's own that was
// there when it was looked at. A directory made or found here is opened as what it is, so that
// whoever can change the directory it is in cannot swap it for a link meanwhile.
bool openDestination(const Location& destination, const AtName& existing, BDirectory* to) {
  bool throughLink = destination.IsOperand() && existing.IsLink();
  int refused = throughLink ? openThroughLink(destination, existing, to) : 0;
  if (!throughLink) *to = BDirectory(destination.dirFd, destination.name, Follow::kNever);
  if (refused != 0 || to->InitCheck() != 0) {
    if (refused != 0 ||
        (!throughLink && (to->InitCheck() == -ELOOP || to->InitCheck() == -ENOTDIR))) {
      // A link, or another node, took the directory's place since it was looked at.
      say("Zelnor: %s is not a directory\n", destination.path);
    } else {
      sayFailure(to->InitCheck(), destination.path, "Zelnor: directory %s cannot open\n",
                 destination.path);
    }
    return false;
  }
  if (!destination.IsOperand() && existing.found && isMountRoot(*to)) {
    // Another file system or a bind mount inside the destination: the user did not name it.
    say("Zelnor: directory %s cannot open\n", destination.path);
    return false;
  }
  return true;
}

// Turns away an entry whose name differs only in case from an earlier entry's, where the
// destination folds case: its copy would replace the one just made, and the tree is not copied
// whole either way. The earlier one is copied even should its copy fail. True after the message.
bool refusedForCase(Run& run, DirectoryWalk& walk, const char* name) {
  if (!walk.EarlierFoldedLike(name)) return false;
  run.Progress().Found(0);
  run.Progress().Done(0, 1);
  say("Zelnor: will not overwrite just-created %s/%s with %s/%s\n",
      walk.Directory()->DestinationPath(), name, walk.Directory()->SourcePath(), name);
  return true;
}

int copySubdirectory(Run& run, DirectoryWalk& walk, const char* name, const Seen& seen);

// Whether the path of the copy of the entry name fits its buffer but for the terminating NUL;
// false after the message.
bool copyNameFits(const DirectoryCopy& directory, const char* name) {
  if (std::strlen(directory.DestinationPath()) + std::strlen(name) <= kPathSize - 2) return true;
  say("Zelnor: %s/%s name too long\n", directory.DestinationPath(), name);
  return false;
}

// What the listing does not tell of an entry it lists as of unknown type, looked at by its name:
// only which of the walk's ways it goes. The node opened then is what is judged, and it must be
// the one looked at. False after the message of an entry that cannot be looked at, counted as a
// file that failed, as a file of a typed listing that cannot be opened is.
bool lookAt(Run& run, const DirectoryWalk& walk, const char* path, const char* name, Seen* seen) {
  struct statx status;
  if (statx(walk.SourceFd(), name, AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO, &status) != 0) {
    sayFailure(errno, path, "Zelnor: cannot open %s\n", path);
    run.Progress().Found(0);
    run.Progress().Done(0, 1);
    return false;
  }
  *seen = Seen::Looked(status);
  return true;
}

// Copies the entry of the directory being walked: a subdirectory with its tree, at once; any
// other node handed over to a job. 1 when the walk itself met a failure.
int walkEntry(Run& run, DirectoryWalk& walk, const zelnor::dirent& entry) {
  const char* name = entry.d_name;
  const DirectoryCopy& directory = *walk.Directory();
  size_t length = std::strlen(name);
  // The joined path, with its slash, may fill the buffer but for its terminating NUL.
  if (std::strlen(directory.SourcePath()) + 1 + length > kPathSize - 1) {
    say("Zelnor: %s/%s Name too long\n", directory.SourcePath(), name);
    return 1;
  }
  if (refusedForCase(run, walk, name)) return 1;
  Seen seen = Seen::Listed(entry.d_type);
  if (entry.d_type == DT_UNKNOWN) {
    char path[kPathSize];
    joinPath(path, directory.SourcePath(), name);
    if (!lookAt(run, walk, path, name, &seen)) return 1;
  }
  if (seen.type == S_IFDIR) return copySubdirectory(run, walk, name, seen);
  if (!copyNameFits(directory, name)) return 1;
  walk.AddEntry(name, seen);
  return 0;
}

// Walks count entries of a listing; 1 when the walk itself met a failure.
int walkEntries(Run& run, DirectoryWalk& walk, const char* entries, int count) {
  int result = 0;
  for (const char* at = entries; count-- > 0;) {
    const auto* entry = reinterpret_cast<const zelnor::dirent*>(at);
    at += entry->d_reclen;
    const char* name = entry->d_name;
    if (entry->d_ino == 0 || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    result |= walkEntry(run, walk, *entry);
    if (!walk.Inside()) break;  // the walk could not come back to the directory
  }
  return result;
}

// Has the listings of the subdirectories among count entries read ahead of the walk.
void readAhead(DirectoryWalk& walk, const char* entries, int count) {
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
  if (found > 0) walk.ReadAhead(std::move(names), found);
}

// The entries a walk reads at once, in a buffer of the thread's that it gives back.
struct EntryBuffer {
  EntryBuffer() : bytes(takeBuffer(kEntryBufferSize)) {}
  ~EntryBuffer() { giveBuffer(std::move(bytes)); }
  EntryBuffer(const EntryBuffer&) = delete;
  EntryBuffer& operator=(const EntryBuffer&) = delete;
  std::vector<char> bytes;
};

// Copies each entry of the directory source into its copy destination (their paths); 1 when the
// walk itself met a failure.
int recursiveCopy(Run& run, DirectoryWalk& walk, const char* source, const char* destination) {
  if (int entered = walk.Enter(); entered != 0) {
    sayFailure(entered, source, "Zelnor: directory %s cannot open\n", source);
    return 1;
  }
  BDirectory& from = walk.Reading();
  if (int rewound = from.Rewind(); rewound != 0) {
    sayFailure(rewound, source, "Zelnor: directory %s cannot open\n", source);
    return 1;
  }
  EntryBuffer buffer;
  auto* entries = reinterpret_cast<zelnor::dirent*>(buffer.bytes.data());
  int result = 0;
  for (;;) {
    int count = from.GetNextDirents(entries, buffer.bytes.size(), INT_MAX);
    if (count == 0) break;
    if (count < 0) {
      sayFailure(count, source, "Zelnor: %s read error\n", source);
      return 1;
    }
    if (walk.ReadsAhead()) readAhead(walk, buffer.bytes.data(), count);
    result |= walkEntries(run, walk, buffer.bytes.data(), count);
    if (!walk.Inside()) {
      say("Zelnor: directory %s cannot open\n", walk.SourceFd() < 0 ? source : destination);
      return 1;
    }
  }
  return result;
}

// A directory to copy with its tree, looked at as node, and what stands at its copy's name.
struct DirectoryToCopy {
  BNode& node;
  const Location& source;
  const Location& destination;
  const AtName& existing;
  DirectoryWalk* parent = nullptr;  // the walk of the directory it is an entry of, if on hand
};

// Both sides of a directory opened for its copy.
struct Sides {
  struct statx status;  // of the source as read, which its copy is given
  BDirectory from;
  BNode unread;  // the source looked at, when it could not be opened for reading
  BDirectory to;
};

// Opens the source directory into sides. A directory that cannot be read has no tree below it:
// the node looked at is kept to give its copy its attributes. One that can must be the one looked
// at: its copy is given that one's owner and mode (then that of the directory read, or of its
// listing read ahead by the parent's walk). False after the message of another node at its name.
bool openSource(const DirectoryToCopy& directory, Sides* sides) {
  const Location& source = directory.source;
  sides->status = *directory.node.Statx();
  BDirectory& from = sides->from;
  from = BDirectory(source.dirFd, source.name, Follow::kNever);
  // Another node, no directory, has taken the name since it was looked at.
  if (from.InitCheck() == -ENOTDIR || from.InitCheck() == -ELOOP) {
    replaced(source);
    return false;
  }
  // Of a directory that can be read, a descriptor for each level would be too many.
  if (from.InitCheck() != 0) sides->unread = std::move(directory.node);
  directory.node.Unset();
  if (from.InitCheck() != 0) return true;
  const struct statx* opened = from.Statx();
  if (!opened || !isSameNode(*opened, sides->status)) {
    replaced(source);
    return false;
  }
  sides->status = *opened;
  if (directory.parent)
    if (std::optional<ListingsAhead::Listing> listing =
            directory.parent->TakeListing(source.name, sides->status)) {
      sides->status = listing->status;
      from.AdoptListing(std::move(listing->records));
    }
  from.AdoptStatx(sides->status);
  return true;
}

// Opens both sides of the directory, making its copy where there is none; false after the
// message.
bool openSides(Run& run, const DirectoryToCopy& directory, Sides* sides) {
  if (!openSource(directory, sides)) return false;
  if (!makeRoom(run.options, directory.destination, directory.existing)) return false;
  if (!openDestination(directory.destination, directory.existing, &sides->to)) return false;
  const struct statx* made = !directory.existing.found ? sides->to.Statx() : nullptr;
  if (made) run.MadeDirectories().Add(NodeId::Of(*made));
  return true;
}

// The copy of the directory whose sides are open, held by the walk through the hold returned;
// its result goes to up.
DirectoryHold startCopy(Run& run, Sides& sides, const DirectoryToCopy& directory,
                        DirectoryCopy::Above up) {
  const AtName& existing = directory.existing;
  return DirectoryCopy::Start(
      run, {.status = sides.status,
            .from = std::move(sides.from),
            .unread = std::move(sides.unread),
            .to = std::move(sides.to),
            .source = directory.source,
            .destination = directory.destination,
            .fresh = existing.found ? Fresh::kMayExist : Fresh::kMadeByWalk,
            .reached = existing.IsLink() ? Reached::kThroughLink : Reached::kDirectly,
            .up = std::move(up)});
}

// Walks the directory copy held, from source into destination (their paths), numbering the names
// it hands over at order, and lets its hold go.
void walkTree(Run& run, DirectoryHold held, const char* source, const char* destination,
              HardLinks::Cursor& order) {
  DirectoryWalk walk(run, std::move(held), order);
  walk.End(recursiveCopy(run, walk, source, destination));
}

// The directory copy a subdirectory is an entry of, with its sides open as sourceFd and
// destinationFd, and its walk where the walk itself copies the subdirectory.
struct ParentSides {
  DirectoryCopy& directory;
  int sourceFd;
  int destinationFd;
  DirectoryWalk* walk;
};

// The paths of a subdirectory and of its copy.
struct SubdirectoryPaths {
  char source[kPathSize];
  char destination[kPathSize];
};

// Opens the subdirectory name of parent, as seen, and starts its copy, its paths joined into
// paths; nothing is held when the subdirectory itself failed, after the message.
DirectoryHold startSubdirectory(Run& run, const ParentSides& parent, const char* name,
                                const Seen& seen, SubdirectoryPaths* paths) {
  DirectoryCopy& directory = parent.directory;
  joinPath(paths->source, directory.SourcePath(), name);
  const Location source{
      .dirFd = parent.sourceFd, .name = name, .path = paths->source, .reach = Reach::kTreeEntry};
  BNode node;
  if (!openAsItself(source, &node)) return {};
  if (!seen.Matches(*node.Statx())) {
    replaced(source);
    return {};
  }
  if (!copyNameFits(directory, name)) return {};
  joinPath(paths->destination, directory.DestinationPath(), name);
  const Location destination{.dirFd = parent.destinationFd,
                             .name = name,
                             .path = paths->destination,
                             .directory = directory.Facts(),
                             .reach = Reach::kTreeEntry};
  if (copiesIntoItself(run, node, destination)) {
    say("Zelnor: cannot copy %s into itself\n", source.path);
    return {};
  }
  AtName existing =
      directory.Freshness() == Fresh::kMadeByWalk ? AtName{} : inspectDestination(destination);
  // The runner goes on with them while this tree is walked.
  if (parent.walk) parent.walk->SubmitJobs();
  DirectoryToCopy subdirectory{.node = node,
                               .source = source,
                               .destination = destination,
                               .existing = existing,
                               .parent = parent.walk};
  Sides sides;
  if (!openSides(run, subdirectory, &sides)) return {};
  return startCopy(run, sides, subdirectory, {.parent = DirectoryHold(&directory)});
}

// The walk of a subdirectory's tree as a job of its own, while the walk that met it goes on:
// its messages go into the slot reserved where the subdirectory was met, the names it hands
// over are numbered in a segment of their own there, and it holds the directory the
// subdirectory is an entry of until it is done.
class SubtreeWalk : public Job {
 public:
  SubtreeWalk(Run& run, DirectoryHold parent, const char* name, const Seen& seen, MessageSlot* slot,
              HardLinks::Cursor order)
      : run_(run),
        parent_(std::move(parent)),
        name_(name),
        seen_(seen),
        slot_(slot),
        order_(order) {}

  void operator()(JobContext&) override {
    int result;
    {
      PrintingInto printing(slot_);
      result = Walk();
      run_.Links().End(order_, run_.Jobs());
      run_.WalkEnded();
    }
    parent_.Release(result);
  }

 private:
  // 1 when the subdirectory itself failed, the rest reaching its copy.
  int Walk() {
    SubdirectoryPaths paths;
    DirectoryHold held = Start(&paths);
    if (!held) return 1;
    walkTree(run_, std::move(held), paths.source, paths.destination, order_);
    return 0;
  }

  // The subdirectory's copy started through the directories it is in, which its tree's walk
  // does not need; nothing when it failed, after the message.
  DirectoryHold Start(SubdirectoryPaths* paths) {
    DirectoryCopy& parent = *parent_;
    HeldDirectory::Use from(parent.Source()), to(parent.Destination());
    if (int reached = from.InitCheck() != 0 ? from.InitCheck() : to.InitCheck(); reached != 0) {
      // The directory it is in, parked since its walk ended, could not be opened again.
      const char* path = from.InitCheck() != 0 ? parent.SourcePath() : parent.DestinationPath();
      sayFailure(reached, path, "Zelnor: directory %s cannot open\n", path);
      return {};
    }
    return startSubdirectory(run_, {parent, from.Fd(), to.Fd(), nullptr}, name_.c_str(), seen_,
                             paths);
  }

  Run& run_;
  DirectoryHold parent_;
  std::string name_;
  Seen seen_;
  MessageSlot* slot_;
  HardLinks::Cursor order_;
};

// Has a job walk the subdirectory name of the directory the walk reads, as seen, with its tree,
// in its place in the walk's order.
void handOff(Run& run, DirectoryWalk& walk, const char* name, const Seen& seen) {
  walk.SubmitJobs();  // what comes before it is handed over before it
  run.WalkStarted();
  run.Jobs().SubmitWalk(std::make_unique<SubtreeWalk>(
      run, walk.Directory().Share(), name, seen, run.Messages().Reserve(),
      run.Links().Branch(walk.Order(), run.Jobs())));
}

// Copies the subdirectory name of the directory the walk reads, as seen, with its tree: in a job
// of its own where the walk hands it off, else at once; 1 when the subdirectory itself failed,
// the rest reaching the directory's copy.
int copySubdirectory(Run& run, DirectoryWalk& walk, const char* name, const Seen& seen) {
  if (walk.HandsOff()) {
    handOff(run, walk, name, seen);
    return 0;
  }
  SubdirectoryPaths paths;
  DirectoryHold held = startSubdirectory(
      run, {*walk.Directory(), walk.SourceFd(), walk.DestinationFd(), &walk}, name, seen, &paths);
  if (!held) return 1;
  // The parent's directories are not needed while this tree is walked: others may use their
  // descriptors.
  walk.Leave();
  walkTree(run, std::move(held), paths.source, paths.destination, walk.Order());
  (void)walk.Enter();  // the parent's walk tells when it cannot come back
  return 0;
}

}  // namespace

int copyTree(Run& run, BNode& node, const Location& source, const Location& destination) {
  if (copiesIntoItself(run, node, destination)) {
    say("Zelnor: cannot copy %s into itself\n", source.path);
    return 1;
  }
  AtName existing = inspectDestination(destination);
  DirectoryToCopy tree{
      .node = node, .source = source, .destination = destination, .existing = existing};
  Sides sides;
  if (!openSides(run, tree, &sides)) return 1;
  JobRunner& jobs = run.JobsFor(source.path, destination.path);
  // The result comes once the whole tree is done, whichever thread finishes its last directory.
  TreeResult result;
  HardLinks::Cursor order = run.Links().Start();
  run.WalkStarted();
  walkTree(run, startCopy(run, sides, tree, {.operand = &result}), source.path, destination.path,
           order);
  run.Links().End(order, jobs);
  run.WalkEnded();
  return result.Wait();
}

}  // namespace zelnor
