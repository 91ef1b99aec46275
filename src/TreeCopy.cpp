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

#include "Flags.h"
#include "Messages.h"
#include "Metadata.h"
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
  DirectoryCopy(BNode node, BDirectory from, BDirectory to, const Location& destination, bool fresh,
                bool reusedLink, DirectoryCopy* parent)
      : facts_(factsOf(to)),
        node_(std::move(node)),
        from_(std::move(from)),
        to_(std::move(to)),
        destinationDir_(destination.dirFd),
        destinationName_(destination.name),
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
    Finish();
    if (!parent_) {
      std::lock_guard lock(mutex_);
      done_ = true;
      finished_.notify_all();
      return;
    }
    parent_->Release(result_.load());
    delete this;
  }

  // An operand's copy: waits for the whole tree.
  int Wait() {
    std::unique_lock lock(mutex_);
    finished_.wait(lock, [&] { return done_; });
    return result_.load();
  }

 private:
  // The mode, then the times: after the whole tree, so that the entries written into the
  // directory do not move them.
  void Finish() {
    const struct statx& source = *node_.Statx();
    if (fresh_ && (source.stx_mode & S_IRWXU) != S_IRWXU) {
      const struct statx* made = to_.Statx();
      mode_t inherited = made ? made->stx_mode & S_ISGID : 0;
      // As mkdir would have made it; should this fail, the working mode stays.
      (void)to_.SetPermissions((source.stx_mode & 01777 & ~processUmask()) | inherited);
    }
    if (!preserve) return;
    BStatable& times = from_.InitCheck() == 0 ? static_cast<BStatable&>(from_) : node_;
    if (reusedLink_) {
      BNode link(destinationDir_, destinationName_.c_str());
      preserveTime(times, link);
    } else {
      preserveTime(times, to_);
    }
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
  bool fresh_;
  bool reusedLink_;
  DirectoryCopy* parent_;
  JobBatch batch_;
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
    if (std::strlen(source.path) + std::strlen(name) + 2 > kPathSize - 1) {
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

// Makes the destination directory or checks the one there; false after its message.
bool makeRoom(const struct statx& status, const Location& destination,
              const Destination& existing) {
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
                  const Destination& existing, DirectoryCopy* parent) {
  if (parent) parent->SubmitJobs();  // workers go on with them while this tree is walked
  const struct statx status = *node.Statx();
  BDirectory from(source.dirFd, source.name, false);
  if (from.InitCheck() == 0) from.AdoptStatx(status);
  if (!makeRoom(status, destination, existing)) return 1;
  BDirectory to(destination.dirFd, destination.name, true);
  if (to.InitCheck() != 0) {
    say("Zelnor: directory %s cannot open\n", destination.path);
    return 1;
  }
  if (!parent) {
    (void)processUmask();                // read before any worker creates a file
    (void)workersFor(destination.path);  // without workers every job runs at once
  }
  bool fresh = !existing.found;
  auto* directory = new DirectoryCopy(std::move(node), std::move(from), std::move(to), destination,
                                      fresh, existing.IsLink(), parent);
  int walked = recursiveCopy(directory, source, destination, fresh);
  directory->SubmitJobs();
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
