// copy() reads as its stages in order: open the source node, name the destination, hand a
// directory under -r to the tree copy, test an existing destination, turn away what is not
// copied, then copy a link or a file. Nothing at the destination changes before the new copy
// is complete.
#include "Copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "Destination.h"
#include "FileCopy.h"
#include "HardLinks.h"
#include "LinkCopy.h"
#include "Messages.h"
#include "Run.h"
#include "TreeCopy.h"
#include "storage/BNode.h"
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

// The bytes a copy of the node moves, as progress counts them.
uint64_t bytesOf(const struct statx& status) {
  return S_ISREG(status.stx_mode) ? status.stx_size : 0;
}

bool sameNode(const struct stat& a, const struct stat& b) { return NodeId::Of(a) == NodeId::Of(b); }

// Whether the copy would take the place of what it is made from. The source is the node itself
// and, for a link, the file its chain leads to (followed): without -d that file is what is
// copied; with -d a destination that is that very file would become a link to itself.
bool sameFile(const Options& options, const struct stat& node, const struct stat* followed,
              const AtName& existing) {
  if (sameNode(existing.own, node) || (existing.found && sameNode(existing.target, node)))
    return true;
  if (!followed) return false;
  if (options.linkAsLink) return sameNode(existing.own, *followed);
  return existing.found && sameNode(existing.target, *followed);
}

// The same-file and update tests of an existing destination; -1 to go on, else the result. A
// destination link that leads nowhere only meets the first test, but under -d.
int testExisting(const Options& options, const struct stat& node, const struct stat* followed,
                 const Location& source, const Location& destination, const AtName& existing) {
  if (sameFile(options, node, followed, existing)) {
    say("Zelnor: cannot copy %s to itself\n", source.path);
    return 1;
  }
  const struct stat& compared = followed && !options.linkAsLink ? *followed : node;
  // Under -d a link is a node of its own: a destination link is as new as the link itself, so
  // that an up-to-date link, one leading nowhere too, is not made again.
  bool ownTime = options.linkAsLink && existing.IsLink();
  const struct stat& against = ownTime ? existing.own : existing.target;
  if (options.update && (existing.found || ownTime) && notNewer(compared.st_mtim, against)) {
    if (options.verbose)
      say("%s is not newer,\n so %s is not replaced\n", source.path, destination.path);
    return 0;
  }
  return -1;
}

// Everything but a directory under -r: the stages after naming. A later name of a file whose
// names are kept together becomes a link to the first name's copy.
int copyLeaf(Run& run, BNode& node, const Location& source, const Location& destination, bool fresh,
             const HardLinkClaim& claim) {
  const Options& options = run.options;
  FirstCopy first(claim);
  struct stat st;
  (void)node.GetStat(&st);  // read when the node was opened
  // Without -d a link is copied as what it leads to, opened now, which is what the copy is
  // judged by; one leading nowhere fails once its copy is to be made.
  BNode target;
  if (S_ISLNK(st.st_mode) && !options.linkAsLink)
    target = BNode::Open(source.dirFd, source.name, Follow::kLink);
  AtName existing = fresh ? AtName{} : inspectDestination(destination);
  if (existing.exists) {
    struct stat followed;
    bool follows = S_ISLNK(st.st_mode) &&
                   (options.linkAsLink ? fstatat(source.dirFd, source.name, &followed, 0)
                                       : target.GetStat(&followed)) == 0;
    if (int result =
            testExisting(options, st, follows ? &followed : nullptr, source, destination, existing);
        result >= 0)
      return result;
  }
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
  LeafCopy leaf{.run = run, .source = source, .destination = destination, .existing = existing};
  if (S_ISLNK(st.st_mode)) return copyLink(leaf, std::move(node), target);
  if (claim.copy && !claim.first)
    if (int linked = linkToSharedCopy(leaf, *claim.copy); linked >= 0) return linked;
  return copyFile(leaf, node, {.first = &first});
}

// Names the copy: inside target when it is a directory, under the source's last component
// (written into name), else target itself. False after the message of a name too long.
bool nameDestination(const Location& source, const Location& target, bool intoDirectory,
                     char (&name)[kPathSize], Location* destination) {
  struct stat status;
  *destination = target;
  if (!intoDirectory &&
      (fstatat(target.dirFd, target.name, &status, 0) != 0 || !S_ISDIR(status.st_mode)))
    return true;
  const char* slash = rindex(source.path, '/');
  const char* component = slash ? slash + 1 : source.path;
  // "." and ".." are no name of the directory they stand for: its copy is the target directory
  // itself, as for a source ending in '/' (joined as they are, ".." would be the target's parent).
  if (std::strcmp(component, ".") == 0 || std::strcmp(component, "..") == 0) component = "";
  if (std::strlen(target.path) + std::strlen(component) > kPathSize - 2) {
    say("Zelnor: %s/%s name too long\n", target.path, component);
    return false;
  }
  joinPath(name, target.path, component);
  // An operand is reached by its joined path; an entry by its name in the open directory.
  *destination = {target.dirFd, target.dirFd == AT_FDCWD ? name : component, name,
                  target.directory};
  return true;
}

// Turns away an operand copied into a directory that folds case under a name that differs only
// in case from an earlier operand's copy there, which its copy would replace. True after the
// message.
bool refusedForCase(Run& run, const Location& source, const Location& target,
                    const Location& destination) {
  if (destination.path == target.path) return false;  // the copy is the operand itself
  const char* leaf = destination.path + std::strlen(target.path) + 1;
  if (*leaf == '\0' || !run.EarlierOperandFoldedLike(target.path, leaf)) return false;
  say("Zelnor: will not overwrite just-created %s with %s\n", destination.path, source.path);
  return true;
}

// The stages of one copy; intoDirectory says the destination is known to be a directory, fresh
// that the walk has just made it, and parent is the directory copy an entry belongs to (nullptr
// for an operand).
int copyNode(Run& run, const Location& source, const Location& target, bool intoDirectory,
             bool fresh, const DirectoryHold* parent, const Seen& seen) {
  BNode node = BNode::Open(source.dirFd, source.name, Follow::kNever);
  if (node.InitCheck() != 0) {
    sayFailure(node.InitCheck(), source.path, "Zelnor: cannot open %s\n", source.path);
    return 1;
  }
  struct stat st;
  if (int statted = node.GetStat(&st); statted != 0) {
    sayFailure(statted, source.path, "Zelnor: cannot get stat of %s\n", source.path);
    return 1;
  }
  if (!seen.Matches(*node.Statx())) return replaced(source);
  char name[kPathSize];
  Location destination;
  if (!nameDestination(source, target, intoDirectory, name, &destination)) return 1;
  if (!parent && refusedForCase(run, source, target, destination)) return 1;
  if (run.options.recursive && S_ISDIR(st.st_mode)) {
    if (copiesIntoItself(run, node, destination, !parent)) {
      say("Zelnor: cannot copy %s into itself\n", source.path);
      return 1;
    }
    AtName existing = fresh ? AtName{} : inspectDestination(destination);
    return copyDirectory(run, node, source, destination, existing, parent);
  }
  if (!parent) {
    uint64_t bytes = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
    run.Progress().Found(bytes);
    run.Progress().WalkEnded();
    return run.Progress().Done(bytes, copyLeaf(run, node, source, destination, fresh,
                                               run.Links().ClaimNow(*node.Statx())));
  }
  // Not a directory, which the listing did not tell: a job copies it as it copies the other
  // entries, and finds the node looked at here.
  handOver(run, *parent, source.name, Seen::Looked(*node.Statx()));
  return 0;
}

}  // namespace

int replaced(const Location& source) {
  say("Zelnor: %s was replaced while being copied\n", source.path);
  return 1;
}

const char* rindex(const char* s, int ch) {
  for (const char* at = s + std::strlen(s); at-- != s;)
    if (*at == static_cast<char>(ch)) return at;
  return nullptr;
}

int copy(Run& run, const char* source, const char* destination) {
  if (run.options.KeepsHardLinks()) run.HoldTarget(destination);
  return copyNode(run, {AT_FDCWD, source, source}, {AT_FDCWD, destination, destination}, false,
                  false, nullptr, {});
}

int copyEntry(Run& run, const Location& source, const Location& directory, bool fresh,
              const DirectoryHold& parent, const Seen& seen) {
  return copyNode(run, source, directory, true, fresh, &parent, seen);
}

int skipByLook(Run& run, const Location& source, const Location& destination, const Seen& seen) {
  const Options& options = run.options;
  struct stat look;
  if (!options.update || fstatat(source.dirFd, source.name, &look, AT_SYMLINK_NOFOLLOW) != 0)
    return -1;
  // A file of one name (no hard-link group to keep together), or a link copied as itself.
  bool single = S_ISREG(look.st_mode) && look.st_nlink == 1;
  bool linkAsItself = S_ISLNK(look.st_mode) && options.linkAsLink;
  if ((!single && !linkAsItself) || !seen.Matches(asStatx(look))) return -1;
  AtName existing = inspectDestination(destination);
  if (!existing.exists) return -1;
  struct stat followed;
  bool follows = linkAsItself && fstatat(source.dirFd, source.name, &followed, 0) == 0;
  int result =
      testExisting(options, look, follows ? &followed : nullptr, source, destination, existing);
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

int copyNamed(Run& run, BNode& node, const Location& source, const Location& destination,
              bool fresh) {
  uint64_t bytes = bytesOf(*node.Statx());
  return run.Progress().Done(bytes, copyLeaf(run, node, source, destination, fresh, {}));
}

int copyClaimed(Run& run, const struct statx& status, const Location& source,
                const Location& destination, bool fresh, const HardLinkClaim& claim) {
  // The name is opened again: the node at it must be the one its claim is of.
  BNode node = BNode::Open(source.dirFd, source.name, Follow::kNever);
  bool opened = node.InitCheck() == 0;
  if (!opened || !isSameNode(*node.Statx(), status)) {
    FirstCopy unplaced(claim);  // later names are then copied as files of their own
    if (!opened) sayFailure(node.InitCheck(), source.path, "Zelnor: cannot open %s\n", source.path);
    return run.Progress().Done(bytesOf(status), opened ? replaced(source) : 1);
  }
  return run.Progress().Done(bytesOf(status),
                             copyLeaf(run, node, source, destination, fresh, claim));
}

}  // namespace zelnor
