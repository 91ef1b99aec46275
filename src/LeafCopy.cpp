#include "LeafCopy.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdint>
#include <cstring>
#include <utility>

#include "Destination.h"
#include "FileCopy.h"
#include "HardLinkCopy.h"
#include "HardLinks.h"
#include "LinkCopy.h"
#include "Messages.h"
#include "Run.h"
#include "storage/NodeId.h"
#include "storage/TimeStep.h"

namespace zelnor {

namespace {

bool earlier(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec;
}

// Whether the source is not newer than the destination. A file system keeps times to a step of
// its own (FAT 2 s, exFAT 10 ms, NTFS 100 ns, some whole seconds), so a destination whose time is
// the source's cut to that step is as new as its source; the step is the one the destination's
// times show, or a coarser one its file system's type is known to keep.
bool notNewer(const struct timespec& source, const struct stat& destination) {
  const struct timespec& kept = destination.st_mtim;
  if (!earlier(kept, source)) return true;
  return keptAs(source, kept, shownStep(kept, destination.st_ctim),
                keptTimeStep(destination.st_dev));
}

// What Seen holds of a look by name, in the form it judges.
struct statx asStatx(const struct stat& look) {
  struct statx status {};
  status.stx_mode = static_cast<uint16_t>(look.st_mode);
  status.stx_ino = look.st_ino;
  status.stx_dev_major = major(look.st_dev);
  status.stx_dev_minor = minor(look.st_dev);
  return status;
}

bool sameNode(const struct stat& a, const struct stat& b) { return NodeId::Of(a) == NodeId::Of(b); }

// The node being copied as the tests of an existing destination compare it: its status, and for
// a link the file its chain leads to (nullptr when it is no link or leads nowhere).
struct Compared {
  const struct stat& node;
  const struct stat* followed;
};

// Whether the copy would take the place of what it is made from. The source is the node itself
// and, for a link, the file its chain leads to (followed): without -d that file is what is
// copied; with -d a destination that is that very file would become a link to itself.
bool sameFile(const Options& options, const Compared& compared, const AtName& existing) {
  const struct stat& node = compared.node;
  if (sameNode(existing.own, node) || (existing.found && sameNode(existing.target, node)))
    return true;
  if (!compared.followed) return false;
  if (options.linkAsLink) return sameNode(existing.own, *compared.followed);
  return existing.found && sameNode(existing.target, *compared.followed);
}

// The same-file and update tests of an existing destination; -1 to go on, else the result. A
// destination link that leads nowhere only meets the first test, but under -d.
int testExisting(const Options& options, const Compared& compared, const Leaf& leaf,
                 const AtName& existing) {
  if (sameFile(options, compared, existing)) {
    say("Zelnor: cannot copy %s to itself\n", leaf.source.path);
    return 1;
  }
  const struct stat& judged =
      compared.followed && !options.linkAsLink ? *compared.followed : compared.node;
  // Under -d a link is a node of its own: a destination link is as new as the link itself, so
  // that an up-to-date link, one leading nowhere too, is not made again.
  bool ownTime = options.linkAsLink && existing.IsLink();
  const struct stat& against = ownTime ? existing.own : existing.target;
  if (options.update && (existing.found || ownTime) && notNewer(judged.st_mtim, against)) {
    if (options.verbose)
      say("%s is not newer,\n so %s is not replaced\n", leaf.source.path, leaf.destination.path);
    return 0;
  }
  return -1;
}

// The tests of what stands at the destination, for the node of status st (BNode target: what a
// link leads to, when it is followed); -1 to go on, else the result.
int testDestination(const Options& options, const struct stat& st, BNode& target, const Leaf& leaf,
                    const AtName& existing) {
  if (!existing.exists) return -1;
  const Location& source = leaf.source;
  struct stat followed;
  bool follows =
      S_ISLNK(st.st_mode) && (options.linkAsLink ? fstatat(source.dirFd, source.name, &followed, 0)
                                                 : target.GetStat(&followed)) == 0;
  return testExisting(options, {.node = st, .followed = follows ? &followed : nullptr}, leaf,
                      existing);
}

}  // namespace

uint64_t bytesOf(const struct statx& status) {
  return S_ISREG(status.stx_mode) ? status.stx_size : 0;
}

int copyLeaf(Run& run, BNode& node, const Leaf& leaf, const HardLinkClaim& claim) {
  const Options& options = run.options;
  const Location& source = leaf.source;
  const Location& destination = leaf.destination;
  FirstCopy first(claim);
  struct stat st;
  (void)node.GetStat(&st);  // read when the node was opened
  // Without -d a link is copied as what it leads to, opened now, which is what the copy is
  // judged by; one leading nowhere fails once its copy is to be made.
  BNode target;
  if (S_ISLNK(st.st_mode) && !options.linkAsLink)
    target = BNode::Open(source.dirFd, source.name, Follow::kLink);
  AtName existing = leaf.fresh == Fresh::kMadeByWalk ? AtName{}
                    : leaf.existing                  ? *leaf.existing
                                                     : inspectDestination(destination);
  if (int result = testDestination(options, st, target, leaf, existing); result >= 0) return result;
  if (S_ISDIR(st.st_mode)) {
    say("Zelnor: %s: omitting directory\n", source.path);
    return 1;
  }
  if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return 0;
  if (options.backup && placedByThisRun(run, existing)) {
    say("Zelnor: will not overwrite just-created %s with %s\n", destination.path, source.path);
    return 1;
  }
  if (existing.exists && options.backup && std::strlen(destination.path) + 4 > kPathSize - 1) {
    say("Zelnor: %s.bak name too long\n", destination.path);
    return 1;
  }
  LeafAtName copy{.run = run,
                  .source = source,
                  .destination = destination,
                  .existing = existing,
                  .buffers = leaf.buffers};
  if (S_ISLNK(st.st_mode)) return copyLink(copy, std::move(node), target);
  if (claim.copy && !claim.first)
    if (int linked = linkToSharedCopy(copy, *claim.copy); linked >= 0) return linked;
  return copyFile(copy, node, {.first = &first});
}

int skipByLook(Run& run, const Leaf& leaf, const Seen& seen, std::optional<AtName>* looked) {
  const Options& options = run.options;
  const Location& source = leaf.source;
  if (!options.update) return -1;
  const AtName& existing = looked->emplace(inspectDestination(leaf.destination));
  struct stat look;
  if (!existing.exists || fstatat(source.dirFd, source.name, &look, AT_SYMLINK_NOFOLLOW) != 0)
    return -1;
  // A file of one name (no hard-link group to keep together), or a link copied as itself.
  bool single = S_ISREG(look.st_mode) && look.st_nlink == 1;
  bool linkAsItself = S_ISLNK(look.st_mode) && options.linkAsLink;
  if ((!single && !linkAsItself) || !seen.Matches(asStatx(look))) return -1;
  struct stat followed;
  bool follows = linkAsItself && fstatat(source.dirFd, source.name, &followed, 0) == 0;
  int result = testExisting(options, {.node = look, .followed = follows ? &followed : nullptr},
                            leaf, existing);
  if (result < 0) return -1;
  uint64_t bytes = S_ISREG(look.st_mode) ? static_cast<uint64_t>(look.st_size) : 0;
  run.Progress().Sized(bytes);
  return run.Progress().Done(bytes, result);
}

bool openNamed(Run& run, const Location& source, const Seen& seen, BNode* node) {
  *node = BNode::Open(source.dirFd, source.name, Follow::kNever);
  if (node->InitCheck() != 0) {
    sayFailure(node->InitCheck(), source.path, "Zelnor: cannot open %s\n", source.path);
    run.Progress().Done(0, 1);
    return false;
  }
  if (!seen.Matches(*node->Statx())) {
    run.Progress().Done(0, replaced(source));
    return false;
  }
  run.Progress().Sized(bytesOf(*node->Statx()));
  return true;
}

int copyNamed(Run& run, BNode& node, const Leaf& leaf) {
  uint64_t bytes = bytesOf(*node.Statx());
  return run.Progress().Done(bytes, copyLeaf(run, node, leaf, {}));
}

int copyClaimed(Run& run, const struct statx& status, const Leaf& leaf,
                const HardLinkClaim& claim) {
  const Location& source = leaf.source;
  // The name is opened again: the node at it must be the one its claim is of.
  BNode node = BNode::Open(source.dirFd, source.name, Follow::kNever);
  bool opened = node.InitCheck() == 0;
  if (!opened || !isSameNode(*node.Statx(), status)) {
    FirstCopy unplaced(claim);  // later names are then copied as files of their own
    if (!opened) sayFailure(node.InitCheck(), source.path, "Zelnor: cannot open %s\n", source.path);
    return run.Progress().Done(bytesOf(status), opened ? replaced(source) : 1);
  }
  return run.Progress().Done(bytesOf(status), copyLeaf(run, node, leaf, claim));
}

}  // namespace zelnor
