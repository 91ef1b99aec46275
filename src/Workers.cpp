#include "Workers.h"

#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <new>
#include <system_error>

#include "Run.h"
#include "storage/DiskRotation.h"

namespace zelnor {

namespace {

constexpr int kMaxWorkers = 64;
constexpr size_t kWaitingPerWorker = 1024;  // entries handed over and not yet taken

// Tasks of one lane running at once: two keep its directory's lock busy without a queue of
// workers spinning on it (measured on ext4: one leaves the lock idle between names, four and
// more spend most of the time waiting).
constexpr int kLaneWidth = 2;

thread_local bool onWorker = false;
thread_local std::unique_ptr<char[]> workerBuffer;

int cpusAvailable() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return CPU_COUNT(&set);
}

}  // namespace

class Workers::Lane {
 public:
  std::deque<Queued> tasks;
  int running = 0;
  bool offered = false;
};

std::unique_ptr<Workers> Workers::For(const char* destination, int most) {
  struct stat st;
  int count = std::min({cpusAvailable(), kMaxWorkers, most});
  if (count < 2 || stat(destination, &st) != 0 || rotates("/sys", st.st_dev)) return nullptr;
  std::unique_ptr<Workers> workers(new Workers(count));
  if (workers->threads_.empty()) workers.reset();
  return workers;
}

Workers::Workers(int count) {
  try {
    for (int i = 0; i < count; ++i) threads_.emplace_back([this] { Work(); });
  } catch (const std::system_error&) {
    // fewer workers; with none the copy runs on the calling thread
  }
}

Workers::~Workers() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

std::shared_ptr<Workers::Lane> Workers::NewLane() { return std::make_shared<Lane>(); }

void Workers::Offer(const std::shared_ptr<Lane>& lane) {
  if (lane->offered || lane->tasks.empty() || lane->running >= kLaneWidth) return;
  offered_.emplace(lane->tasks.front().order, lane);
  lane->offered = true;
  ready_.notify_one();
}

void Workers::Submit(const std::shared_ptr<Lane>& lane, std::unique_ptr<Task> task, size_t size) {
  std::unique_lock lock(mutex_);
  room_.wait(lock, [&] { return waiting_ < kWaitingPerWorker * threads_.size(); });
  lane->tasks.push_back({handedOver_++, std::move(task), size});
  waiting_ += size;
  Offer(lane);
}

Workers::Queued Workers::Next(std::shared_ptr<Lane>* lane) {
  *lane = offered_.begin()->second;
  offered_.erase(offered_.begin());
  (*lane)->offered = false;
  Queued next = std::move((*lane)->tasks.front());
  (*lane)->tasks.pop_front();
  ++(*lane)->running;
  waiting_ -= next.size;
  room_.notify_one();
  Offer(*lane);
  return next;
}

void Workers::Work() {
  onWorker = true;
  std::unique_lock lock(mutex_);
  for (;;) {
    ready_.wait(lock, [&] { return stopping_ || !offered_.empty(); });
    if (offered_.empty()) return;
    std::shared_ptr<Lane> lane;
    Queued next = Next(&lane);
    lock.unlock();
    next.task->Do();
    next.task.reset();
    lock.lock();
    --lane->running;
    Offer(lane);
  }
}

char* Workers::TransferBuffer(char* dataBuf) {
  if (!onWorker) return dataBuf;
  if (!workerBuffer) workerBuffer.reset(new (std::nothrow) char[kDataBufSize]);
  return workerBuffer.get();
}

}  // namespace zelnor
