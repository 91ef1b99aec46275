#include "Run.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "Workers.h"
#include "storage/BDirectory.h"
#include "storage/CaseFolding.h"

namespace zelnor {

namespace {

// Descriptors the process keeps apart from the walk's: standard input, output and error, and
// those a check of the walk opens for a moment.
constexpr size_t kKept = 3 + 8;
// What a thread copying files has open besides the directories held: the file read and its copy.
constexpr size_t kPerThread = 2;
// Directories a thread has in use at once: those of its batch and one it finishes.
constexpr size_t kInUsePerThread = 3;
// At least this many directories may be open besides those in use, so the walk keeps its place.
constexpr size_t kIdleDirectories = 8;
// Subtrees are walked apart only where the descriptor limit would leave this many times the
// threads started.
constexpr size_t kRoomForWalks = 2;
// A deep tree never needs more at once; more would only cost the kernel memory.
constexpr size_t kMostDirectories = 1024;

mode_t readUmask() {
  mode_t current = umask(0);
  umask(current);
  return current;
}

size_t descriptorLimit() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return kKept + kMostDirectories * 2;
  return static_cast<size_t>(limit.rlim_cur);
}

// The threads that may copy at once (the calling one among them) under the descriptor limit.
size_t threadsWithin(size_t limit) {
  size_t spare = limit > kKept + kIdleDirectories ? limit - kKept - kIdleDirectories : 0;
  return std::max<size_t>(1, spare / (kPerThread + kInUsePerThread));
}

size_t directoryBudget(size_t limit, size_t threads) {
  size_t spare = limit > kKept + kPerThread * threads ? limit - kKept - kPerThread * threads : 0;
  return std::clamp<size_t>(spare, kInUsePerThread, kMostDirectories);
}

// Grows the process's table of descriptors to hold count of them before threads share it: a
// table that grows once they do waits first for every processor to pass a quiescent point
// (about 25 ms on a virtual machine, at every doubling), and a walk comes to hold its whole
// budget of directories open.
void reserveDescriptors(size_t count) {
  Fd any(eventfd(0, EFD_CLOEXEC));
  // Where it fails, the table grows as descriptors are opened.
  if (!any.Valid() || count == 0) return;
  // A descriptor numbered count - 1, closed at once: the table keeps its size.
  (void)Fd(fcntl(any.Get(), F_DUPFD_CLOEXEC, static_cast<int>(count - 1)));
}

}  // namespace

Run::Run(const Options& options, char* dataBuf)
    : options(options),
      dataBuf_(dataBuf),
      umask_(readUmask()),
      maker_(geteuid()),
      makersGroup_(getegid()),
      maxWorkers_(static_cast<int>(threadsWithin(descriptorLimit())) - 1),
      links_(options.KeepsHardLinks()),
      directories_(directoryBudget(descriptorLimit(), threadsWithin(descriptorLimit()))),
      progress_(options.progress ? countingProgress() : std::make_unique<zelnor::Progress>()) {}

Run::~Run() = default;

void Run::HoldTarget(const char* target) {
  if (target_.Valid() || !targetPath_.empty()) return;
  targetPath_ = target;
  target_ = Fd(open(target, O_PATH | O_DIRECTORY | O_CLOEXEC));
}

const char* Run::BeneathTarget(const char* path) const {
  if (!target_.Valid() || std::strncmp(path, targetPath_.c_str(), targetPath_.size()) != 0 ||
      path[targetPath_.size()] != '/')
    return nullptr;
  // A copy is named by joining: the target, a slash, and names that may be empty.
  const char* beneath = path + targetPath_.size();
  while (*beneath == '/') ++beneath;
  return *beneath ? beneath : nullptr;
}

const std::string* Run::EarlierOperandFoldedLike(const char* directory, const char* leaf) {
  // The operands' names are few and all kept: the directory is looked at only once two of them
  // fold alike.
  const std::string* earlier = operandNames_.Claim(leaf);
  if (!earlier) return nullptr;
  if (!operandsFold_) {
    BDirectory opened(AT_FDCWD, directory, Follow::kLink);
    operandsFold_ = opened.InitCheck() == 0 && foldsCase(opened.Fd());
  }
  return *operandsFold_ ? earlier : nullptr;
}

JobRunner& Run::JobsFor(const char* source, const char* destination) {
  if (!workers_) {
    WorkerPlan plan = planWorkersFor(source, destination, maxWorkers_);
    size_t limit = descriptorLimit();
    size_t threads = static_cast<size_t>(plan.workers) + 1;
    if (plan.workers > 1)
      reserveDescriptors(std::min(limit, kKept + directories_.Budget() + kPerThread * threads));
    workers_ = Workers::Start(plan);
    // A worker that walks holds its directory's two sides while it opens a subdirectory's (and
    // the node it looks at), or copies a batch of files: more than the threads are counted for.
    walksApart_ = workers_ && threadsWithin(limit) >= kRoomForWalks * threads;
  }
  if (workers_) jobs_ = workers_.get();
  return *jobs_;
}

}  // namespace zelnor
