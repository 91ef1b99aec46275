#include "TreeCopy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "Flags.h"
#include "Messages.h"
#include "Metadata.h"

namespace zelnor {

namespace {

constexpr size_t kEntryBufferSize = 4096;

mode_t processUmask() {
  static const mode_t mask = [] {
    mode_t current = umask(0);
    umask(current);
    return current;
  }();
  return mask;
}

bool sameNode(const struct stat& a, const struct statx& b) {
  return a.st_ino == b.stx_ino && major(a.st_dev) == b.stx_dev_major &&
         minor(a.st_dev) == b.stx_dev_minor;
}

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

// Under -r a directory made here is searchable and writable by its owner while its tree is
// copied; afterwards it gets the mode mkdir would have given it with the source's bits.
mode_t workingMode(mode_t sourceMode) { return (sourceMode | S_IRWXU) & 07777; }

void restoreMode(BDirectory& made, mode_t sourceMode) {
  if ((sourceMode & S_IRWXU) == S_IRWXU) return;
  const struct statx* st = made.Statx();
  mode_t inherited = st ? st->stx_mode & S_ISGID : 0;
  (void)made.SetPermissions((sourceMode & 01777 & ~processUmask()) | inherited);  // as mkdir would
}

int walkEntries(const char* entries, int count, BDirectory& from, const Location& source,
                BDirectory& to, const Location& destination, bool fresh) {
  int result = 0;
  char path[kPathSize];
  for (const char* at = entries; count-- > 0;) {
    const auto* entry = reinterpret_cast<const zelnor::dirent*>(at);
    at += entry->d_reclen;
    const char* name = entry->d_name;
    if (entry->d_ino == 0 || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    if (std::strlen(source.path) + std::strlen(name) + 2 > kPathSize - 1) {
      say("Zelnor: %s/%s Name too long\n", source.path, name);
      result = 1;
      continue;
    }
    joinPath(path, source.path, name);
    result |= copyEntry({from.Fd(), name, path}, {to.Fd(), ".", destination.path}, fresh);
  }
  return result;
}

}  // namespace

bool copiesIntoItself(BNode& node, const Location& destination) {
  const struct statx* source = node.Statx();
  Fd dir = openNearestDirectory(destination);
  while (source && dir.Valid()) {
    struct stat here;
    if (fstat(dir.Get(), &here) < 0) return false;
    if (sameNode(here, *source)) return true;
    Fd up(openat(dir.Get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat above;
    if (!up.Valid() || fstat(up.Get(), &above) < 0) return false;
    if (above.st_ino == here.st_ino && above.st_dev == here.st_dev) return false;  // the root
    dir = std::move(up);
  }
  return false;
}

int copyDirectory(BNode& node, const Location& source, const Location& destination,
                  const Destination& existing) {
  const struct statx status = *node.Statx();
  BDirectory from(source.dirFd, source.name, false);
  if (from.InitCheck() == 0) from.AdoptStatx(status);
  bool fresh = !existing.found;
  if (fresh) {
    if (mkdirat(destination.dirFd, destination.name, workingMode(status.stx_mode)) < 0) {
      say("Zelnor: cannot make directory %s\n", destination.path);
      return 1;
    }
    if (verbose) say("Directory %s is created\n", destination.path);
  } else if (!S_ISDIR(existing.target.st_mode)) {
    say("Zelnor: %s is not a directory\n", destination.path);
    return 1;
  }
  BDirectory to(destination.dirFd, destination.name, true);
  if (to.InitCheck() != 0) {
    say("Zelnor: directory %s cannot open\n", destination.path);
    return 1;
  }
  int result = recursiveCopy(from, source, to, destination, fresh);
  if (fresh) restoreMode(to, status.stx_mode);
  // Times last, after the whole tree, so that the entries written into it do not move them.
  if (preserve) {
    BStatable& times = from.InitCheck() == 0 ? static_cast<BStatable&>(from) : node;
    if (existing.IsLink()) {
      BNode link(destination.dirFd, destination.name);
      preserveTime(times, link);
    } else {
      preserveTime(times, to);
    }
  }
  return result;
}

int recursiveCopy(BDirectory& from, const Location& source, BDirectory& to,
                  const Location& destination, bool fresh) {
  if (from.InitCheck() != 0 || from.Rewind() != 0) {
    say("Zelnor: directory %s cannot open\n", source.path);
    return 1;
  }
  std::vector<char> buffer(kEntryBufferSize);
  auto* entries = reinterpret_cast<zelnor::dirent*>(buffer.data());
  int result = 0;
  for (;;) {
    int count = from.GetNextDirents(entries, buffer.size(), INT_MAX);
    if (count == 0) break;
    if (count < 0) {
      say("Zelnor: %s read error\n", source.path);
      return 1;
    }
    result |= walkEntries(buffer.data(), count, from, source, to, destination, fresh);
  }
  return result;
}

}  // namespace zelnor
