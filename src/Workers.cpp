#include "Workers.h"

#include <sched.h>
#include <sys/stat.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "Flags.h"
#include "Messages.h"
#include "storage/DiskRotation.h"

namespace zelnor {

namespace {

constexpr int kMaxWorkers = 64;
constexpr size_t kJobsPerWorker = 1;  // batches waiting per worker
constexpr size_t kBatchSize = 16;

thread_local bool onWorker = false;

int cpusAvailable() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return CPU_COUNT(&set);
}

class Pool {
 public:
  // Starts up to workers threads; as many as the system gives.
  explicit Pool(int workers) {
    try {
      for (int i = 0; i < workers; ++i) threads_.emplace_back([this] { Work(); });
    } catch (const std::system_error&) {
      // fewer workers; with none the copy runs on the calling thread
    }
  }
  size_t Size() const { return threads_.size(); }
  ~Pool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }

  void Submit(std::function<void()> job) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return jobs_.size() < kJobsPerWorker * threads_.size(); });
    jobs_.push_back(std::move(job));
    ready_.notify_one();
  }

 private:
  void Work() {
    onWorker = true;
    for (;;) {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      room_.notify_one();
      lock.unlock();
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable room_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

std::unique_ptr<Pool> pool;
thread_local std::unique_ptr<char[]> workerBuffer;

}  // namespace

bool workersFor(const char* destination) {
  if (pool) return true;
  struct stat st;
  int workers = std::min(cpusAvailable(), kMaxWorkers);
  if (workers < 2 || stat(destination, &st) != 0 || rotates("/sys", st.st_dev)) return false;
  pool = std::make_unique<Pool>(workers);
  if (pool->Size() == 0) pool.reset();
  return pool != nullptr;
}

bool workersRunning() { return pool != nullptr; }

bool JobBatch::Accepts() const {
  return jobs_.empty() || (jobs_.size() < kBatchSize && printCount() == printed_);
}

void JobBatch::Add(std::function<int()> job) {
  if (jobs_.empty()) {
    slot_ = reserveSlot();
    printed_ = printCount();
  }
  jobs_.push_back(std::move(job));
}

void JobBatch::Submit(std::function<void(int)> done) {
  pool->Submit([slot = slot_, jobs = std::move(jobs_), done = std::move(done)] {
    printInto(slot);
    int result = 0;
    for (const std::function<int()>& job : jobs) result |= job();
    printInto(nullptr);
    closeSlot(slot);
    done(result);
  });
  jobs_.clear();
}

char* transferBuffer() {
  if (!onWorker) return dataBuf;
  if (!workerBuffer) workerBuffer.reset(new (std::nothrow) char[kDataBufSize]);
  return workerBuffer.get();
}

}  // namespace zelnor
