// copy() reads as its stages in order: open the source node, name the destination, hand a
// directory under -r to the tree copy, test an existing destination, turn away what is not
// copied, then copy a link or a file. Nothing at the destination changes before the new copy
// is complete.
#include "Copy.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "Destination.h"
#include "FileCopy.h"
#include "Flags.h"
#include "HardLinks.h"
#include "LinkCopy.h"
#include "Messages.h"
#include "Progress.h"
#include "TreeCopy.h"
#include "storage/BNode.h"

namespace zelnor {

namespace {

struct timespec modificationTime(const struct stat& st) {
  return st.st_mtim;
}

// Whether the source is not newer than the destination. Times compare to the nanosecond, or in
// whole seconds where the destination keeps no fraction (a file system of whole seconds).
bool notNewer(const struct timespec& source, const struct timespec& destination) {
  if (destination.tv_nsec == 0 || source.tv_sec != destination.tv_sec)
    return source.tv_sec <= destination.tv_sec;
  return source.tv_nsec <= destination.tv_nsec;
}

bool sameNode(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the copy would take the place of what it is made from. The source is the node itself
// and, for a link, the file its chain leads to (followed): without -d that file is what is
// copied; with -d a destination that is that very file would become a link to itself.
bool sameFile(const struct stat& node, const struct stat* followed, const Destination& existing) {
  if (sameNode(existing.own, node) || (existing.found && sameNode(existing.target, node)))
    return true;
  if (!followed) return false;
  if (linkAsLink) return sameNode(existing.own, *followed);
  return existing.found && sameNode(existing.target, *followed);
}

// The same-file and update tests of an existing destination; -1 to go on, else the result. A
// destination link that leads nowhere only meets the first test.
int testExisting(const struct stat& node, const struct stat* followed, const Location& source,
                 const Location& destination, const Destination& existing) {
  if (sameFile(node, followed, existing)) {
    say("Zelnor: cannot copy %s to itself\n", source.path);
    return 1;
  }
  const struct stat& compared = followed && !linkAsLink ? *followed : node;
  if (update && existing.found &&
      notNewer(modificationTime(compared), modificationTime(existing.target))) {
    if (verbose) say("%s is not newer,\n so %s is not replaced\n", source.path, destination.path);
    return 0;
  }
  return -1;
}

// Everything but a directory under -r: the stages after naming. A later name of a file whose
// names are kept together becomes a link to the first name's copy.
int copyLeaf(BNode& node, const Location& source, const Location& destination, bool fresh,
             const HardLinkClaim& claim) {
  FirstCopy first(claim);
  struct stat st;
  (void)node.GetStat(&st);  // read when the node was opened
  Destination existing = fresh ? Destination{} : inspectDestination(destination);
  if (existing.exists) {
    struct stat followed;
    bool follows = S_ISLNK(st.st_mode) && fstatat(source.dirFd, source.name, &followed, 0) == 0;
    if (int result = testExisting(st, follows ? &followed : nullptr, source, destination, existing);
        result >= 0)
      return result;
  }
  if (S_ISDIR(st.st_mode)) {
    say("Zelnor: %s: omitting directory\n", source.path);
    return 1;
  }
  if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return 0;
  if (backup && placedByThisRun(existing)) {
    say("Zelnor: will not overwrite just-created %s with %s\n", destination.path, source.path);
    return 1;
  }
  if (existing.exists && backup && std::strlen(destination.path) + 4 > kPathSize - 1) {
    say("Zelnor: %s.bak name too long\n", destination.path);
    return 1;
  }
  if (S_ISLNK(st.st_mode)) return copyLink(std::move(node), source, destination, existing);
  if (claim.copy && !claim.first)
    if (int linked = linkToSharedCopy(*claim.copy, source, destination, existing); linked >= 0)
      return linked;
  return copyFile(node, source, destination, existing, nullptr, &first);
}

// What a job needs to copy an entry after the walk has moved on.
struct LeafJob {
  BNode node;
  int sourceDir;
  std::string sourceName, sourcePath;
  int destinationDir;
  std::string destinationName, destinationPath;
  const DirectoryFacts* destinationDirectory;
  bool fresh;
  HardLinkClaim claim;
  uint64_t bytes;  // as the walk found them

  int Run() {
    return copyLeaf(
        node, {sourceDir, sourceName.c_str(), sourcePath.c_str()},
        {destinationDir, destinationName.c_str(), destinationPath.c_str(), destinationDirectory},
        fresh, claim);
  }
};

void copyLeafLater(BNode& node, const Location& source, const Location& destination, bool fresh,
                   uint64_t bytes, DirectoryCopy* parent) {
  HardLinkClaim claim = claimHardLink(*node.Statx());
  auto job = std::make_shared<LeafJob>(LeafJob{std::move(node), source.dirFd, source.name,
                                               source.path, destination.dirFd, destination.name,
                                               destination.path, destination.directory, fresh,
                                               std::move(claim), bytes});
  copyInto(parent, [job] { return progress::done(job->bytes, job->Run()); });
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

// The stages of one copy; intoDirectory says the destination is known to be a directory, fresh
// that the walk has just made it, and parent is the directory copy an entry belongs to (nullptr
// for an operand).
int copyNode(const Location& source, const Location& target, bool intoDirectory, bool fresh,
             DirectoryCopy* parent) {
  BNode node(source.dirFd, source.name);
  if (node.InitCheck() != 0) {
    say("Zelnor: cannot open %s\n", source.path);
    return 1;
  }
  struct stat st;
  if (node.GetStat(&st) != 0) {
    say("Zelnor: cannot get stat of %s\n", source.path);
    return 1;
  }
  char name[kPathSize];
  Location destination;
  if (!nameDestination(source, target, intoDirectory, name, &destination)) return 1;
  if (recursive && S_ISDIR(st.st_mode)) {
    if (copiesIntoItself(node, destination, !parent)) {
      say("Zelnor: cannot copy %s into itself\n", source.path);
      return 1;
    }
    Destination existing = fresh ? Destination{} : inspectDestination(destination);
    return copyDirectory(node, source, destination, existing, parent);
  }
  uint64_t bytes = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
  progress::found(bytes);
  if (!parent) {
    progress::walkEnded();
    return progress::done(bytes,
                          copyLeaf(node, source, destination, fresh, claimHardLink(*node.Statx())));
  }
  copyLeafLater(node, source, destination, fresh, bytes, parent);
  return 0;
}

}  // namespace

void joinPath(char (&path)[kPathSize], const char* a, const char* b) {
  // The callers have checked the lengths; the clamps only keep any other call in the buffer.
  size_t first = std::min(std::strlen(a), kPathSize - 2);
  size_t second = std::min(std::strlen(b), kPathSize - 2 - first);
  std::memcpy(path, a, first);
  path[first] = '/';
  std::memcpy(path + first + 1, b, second);
  path[first + 1 + second] = '\0';
}

const char* rindex(const char* s, int ch) {
  for (const char* at = s + std::strlen(s); at-- != s;)
    if (*at == static_cast<char>(ch)) return at;
  return nullptr;
}

int copy(const char* source, const char* destination) {
  return copyNode({AT_FDCWD, source, source}, {AT_FDCWD, destination, destination}, false, false,
                  nullptr);
}

int copyEntry(const Location& source, const Location& directory, bool fresh,
              DirectoryCopy* parent) {
  return copyNode(source, directory, true, fresh, parent);
}

}  // namespace zelnor
