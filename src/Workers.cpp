#include "Workers.h"

#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <new>
#include <system_error>

#include "Messages.h"
#include "Run.h"
#include "storage/DiskRotation.h"

namespace zelnor {

namespace {

constexpr int kMaxWorkers = 64;
constexpr size_t kJobsPerWorker = 1;  // batches waiting per worker

thread_local bool onWorker = false;
thread_local std::unique_ptr<char[]> workerBuffer;

int cpusAvailable() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return CPU_COUNT(&set);
}

}  // namespace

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

void Workers::Submit(std::unique_ptr<Task> task) {
  std::unique_lock lock(mutex_);
  room_.wait(lock, [&] { return tasks_.size() < kJobsPerWorker * threads_.size(); });
  tasks_.push_back(std::move(task));
  ready_.notify_one();
}

void Workers::Work() {
  onWorker = true;
  for (;;) {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
    if (tasks_.empty()) return;
    std::unique_ptr<Task> task = std::move(tasks_.front());
    tasks_.pop_front();
    room_.notify_one();
    lock.unlock();
    task->Do();
  }
}

char* Workers::TransferBuffer(char* dataBuf) {
  if (!onWorker) return dataBuf;
  if (!workerBuffer) workerBuffer.reset(new (std::nothrow) char[kDataBufSize]);
  return workerBuffer.get();
}

}  // namespace zelnor
