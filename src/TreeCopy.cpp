#include "TreeCopy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "AttributeCopy.h"
#include "Flags.h"
#include "Messages.h"
#include "Metadata.h"
#include "NodeSet.h"
#include "Progress.h"
#include "Workers.h"
#include "storage/AttributeFormat.h"
#include "storage/BDirectory.h"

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

// A directory made here is searchable and writable by its owner while its tree is copied, so
// that an ordinary user can fill a copy of a read-only directory.
mode_t workingMode(mode_t sourceMode) { return (sourceMode | S_IRWXU) & 07777; }

// The directories this run has made.
NodeSet madeDirectories;

dev_t deviceOf(const struct statx& status) {
  return makedev(status.stx_dev_major, status.stx_dev_minor);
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

}  // namespace

class DirectoryCopy {
 public:
  DirectoryCopy(BNode node, BDirectory from, BDirectory to, const Location& source,
                const Location& destination, bool fresh, bool reusedLink, DirectoryCopy* parent)
      : facts_(factsOf(to)),
        node_(std::move(node)),
        from_(std::move(from)),
        to_(std::move(to)),
        destinationDir_(destination.dirFd),
        destinationName_(destination.name),
        destinationPath_(destination.path),
        sourcePath_(source.path),
        fresh_(fresh),
        reusedLink_(reusedLink),
        parent_(parent) {
    if (parent_) parent_->Hold();
  }

  BDirectory& From() { return from_; }
  BDirectory& To() { return to_; }
  const DirectoryFacts* Facts() const { return facts_ ? &*facts_ : nullptr; }
  void Hold() { pending_.fetch_add(1); }

  void AddJob(std::function<int()> job) {
    if (!batch_.Accepts()) SubmitJobs();
    batch_.Add(std::move(job));
  }
  // Hands the jobs gathered so far to a worker.
  void SubmitJobs() {
    if (batch_.Empty()) return;
    Hold();
    batch_.Submit([this](int result) { Release(result); });
  }

  // Folds in a result; the last release finishes the directory.
  void Release(int result) {
    if (result != 0) result_.store(1);
    if (pending_.fetch_sub(1) != 1) return;
    if (Finish() != 0) result_.store(1);
    if (!parent_) {
      std::lock_guard lock(mutex_);
      done_ = true;
      finished_.notify_all();
      return;
    }
    parent_->Release(result_.load());
    delete this;
  }

  // The walk is done with the directory: what its finish prints comes after everything the walk
  // has printed so far, whichever thread finishes it.
  void EndWalk() {
    if (workersRunning()) finishSlot_ = reserveSlot();
  }

  // An operand's copy: waits for the whole tree.
  int Wait() {
    std::unique_lock lock(mutex_);
    finished_.wait(lock, [&] { return done_; });
    return result_.load();
  }

 private:
  int Finish() {
    MessageSlot* previous = finishSlot_ ? printInto(finishSlot_) : nullptr;
    int result = SetMetadata();
    if (finishSlot_) {
      printInto(previous);
      closeSlot(finishSlot_);
    }
    return result;
  }

  // After the whole tree, so that the entries written into the directory move neither its mode
  // (it stayed open to its owner while filled) nor its times; 0, or 1 after the message.
  int SetMetadata() {
    if (!preserve) {
      SetMkdirMode();
      return 0;
    }
    BNode& source = from_.InitCheck() == 0 ? static_cast<BNode&>(from_) : node_;
    Announcement none;
    if (fresh_ && copyAttributes(source, to_, sourcePath_.c_str(), none) != 0) return 1;
    std::string failed = fresh_ ? CopyMetadata(source) : std::string();
    if (failed.empty() && reusedLink_) {
      BNode link(destinationDir_, destinationName_.c_str());
      failed = preserveTime(source, link);
    } else if (failed.empty()) {
      failed = preserveTime(source, to_);
    }
    if (failed.empty()) return 0;
    say("Zelnor: %s cannot set its %s\n", destinationPath_.c_str(), failed.c_str());
    return 1;
  }

  // Without -p a made directory gets the mode mkdir would have given it.
  void SetMkdirMode() {
    const struct statx& source = *node_.Statx();
    if (!fresh_ || (source.stx_mode & S_IRWXU) == S_IRWXU) return;  // mkdir gave it that mode
    const struct statx* made = to_.Statx();
    mode_t inherited = made ? made->stx_mode & S_ISGID : 0;
    // Should this fail, the working mode stays.
    (void)to_.SetPermissions((source.stx_mode & 01777 & ~processUmask()) | inherited);
  }

  // What a file gets: owner, group, every mode bit, the ACLs, the metadata xattrs. A new
  // directory inherits its parent's default ACL as both of its own ACLs.
  std::string CopyMetadata(BNode& source) {
    bool inherited = facts_ && facts_->defaultAcl;
    std::string failed = copyPermissions(source, to_);
    if (failed.empty() && inherited)
      failed = dropInheritedAcl(source, to_, attributes::kAccessAclName);
    if (failed.empty()) failed = copyDefaultAcl(source, to_, inherited);
    if (failed.empty()) failed = copyMetadataXattrs(source, to_);
    return failed;
  }

  // Read on the walking thread, before any job shares them.
  static std::optional<DirectoryFacts> factsOf(BDirectory& to) {
    const struct statx* status = to.Statx();
    if (!status) return std::nullopt;
    return DirectoryFacts{*status, to.HasXattr(attributes::kDefaultAclName)};
  }

  std::optional<DirectoryFacts> facts_;
  BNode node_;
  BDirectory from_;
  BDirectory to_;
  int destinationDir_;
  std::string destinationName_;
  std::string destinationPath_;
  std::string sourcePath_;
  bool fresh_;
  bool reusedLink_;
  DirectoryCopy* parent_;
  JobBatch batch_;
  MessageSlot* finishSlot_ = nullptr;
  std::atomic<int> pending_{1};  // the walk holds the first
  std::atomic<int> result_{0};
  std::mutex mutex_;
  std::condition_variable finished_;
  bool done_ = false;
};

namespace {

int walkEntries(const char* entries, int count, DirectoryCopy* directory, const Location& source,
                const Location& destination, bool fresh) {
  int result = 0;
  char path[kPathSize];
  for (const char* at = entries; count-- > 0;) {
    const auto* entry = reinterpret_cast<const zelnor::dirent*>(at);
    at += entry->d_reclen;
    const char* name = entry->d_name;
    if (entry->d_ino == 0 || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    // The joined path, with its slash, may fill the buffer but for its terminating NUL.
    if (std::strlen(source.path) + 1 + std::strlen(name) > kPathSize - 1) {
      say("Zelnor: %s/%s Name too long\n", source.path, name);
      result = 1;
      continue;
    }
    joinPath(path, source.path, name);
    result |= copyEntry({directory->From().Fd(), name, path},
                        {directory->To().Fd(), ".", destination.path, directory->Facts()}, fresh,
                        directory);
  }
  return result;
}

// Copies each entry of the directory into its copy; 1 when the walk itself met a failure.
int recursiveCopy(DirectoryCopy* directory, const Location& source, const Location& destination,
                  bool fresh) {
  BDirectory& from = directory->From();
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
    result |= walkEntries(buffer.data(), count, directory, source, destination, fresh);
  }
  return result;
}

// Makes the destination directory or checks the one there; false after its message. Inside a
// tree a link is never followed: whatever it leads to, it is no directory to merge into.
bool makeRoom(const struct statx& status, const Location& destination, const Destination& existing,
              bool inTree) {
  if (inTree && existing.IsLink()) {
    say("Zelnor: %s is not a directory\n", destination.path);
    return false;
  }
  if (!existing.found) {
    if (mkdirat(destination.dirFd, destination.name, workingMode(status.stx_mode)) < 0) {
      say("Zelnor: cannot make directory %s\n", destination.path);
      return false;
    }
    if (verbose) say("Directory %s is created\n", destination.path);
    return true;
  }
  if (!S_ISDIR(existing.target.st_mode)) {
    say("Zelnor: %s is not a directory\n", destination.path);
    return false;
  }
  return true;
}

}  // namespace

bool copiesIntoItself(BNode& node, const Location& destination, bool operand) {
  const struct statx* source = node.Statx();
  if (source && madeDirectories.Contains(deviceOf(*source), source->stx_ino)) return true;
  if (!operand) return false;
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
                  const Destination& existing, DirectoryCopy* parent) {
  if (parent) parent->SubmitJobs();  // workers go on with them while this tree is walked
  const struct statx status = *node.Statx();
  BDirectory from(source.dirFd, source.name, false);
  if (from.InitCheck() == 0) from.AdoptStatx(status);
  bool inTree = parent != nullptr;
  if (!makeRoom(status, destination, existing, inTree)) return 1;
  // Only the operand's own copy may be reached through a link: the user named it.
  BDirectory to(destination.dirFd, destination.name, !inTree);
  if (to.InitCheck() != 0) {
    if (inTree && (to.InitCheck() == -ELOOP || to.InitCheck() == -ENOTDIR)) {
      // A link, or another node, took the directory's place since it was looked at.
      say("Zelnor: %s is not a directory\n", destination.path);
    } else {
      say("Zelnor: directory %s cannot open\n", destination.path);
    }
    return 1;
  }
  const struct statx* made = !existing.found ? to.Statx() : nullptr;
  if (made) madeDirectories.Add(deviceOf(*made), made->stx_ino);
  if (!parent) {
    (void)processUmask();                // read before any worker creates a file
    (void)workersFor(destination.path);  // without workers every job runs at once
  }
  bool fresh = !existing.found;
  auto* directory = new DirectoryCopy(std::move(node), std::move(from), std::move(to), source,
                                      destination, fresh, existing.IsLink(), parent);
  int walked = recursiveCopy(directory, source, destination, fresh);
  directory->SubmitJobs();
  directory->EndWalk();
  directory->Release(walked);
  if (parent) return 0;
  progress::walkEnded();
  int result = directory->Wait();
  delete directory;
  return result;
}

void copyInto(DirectoryCopy* parent, std::function<int()> job) {
  if (workersRunning()) {
    parent->AddJob(std::move(job));
    return;
  }
  parent->Hold();
  parent->Release(job());
}

}  // namespace zelnor
