#include "Workers.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <system_error>

#include "ShortMutex.h"

namespace zelnor {

namespace {

constexpr size_t kWaitingPerWorker = 1024;  // entries handed over and not yet taken
// Directories with jobs handed over and not yet taken: each holds its copy's state (some
// kilobytes) until its jobs are done, so a walk that runs far ahead through small directories
// would hold thousands of them for no gain.
constexpr size_t kLanesWaitingPerWorker = 4;

// Jobs of one lane running at once while other lanes wait for workers: two keep its
// directory's lock busy, so the other workers go to other directories.
constexpr int kLaneWidth = 2;
// Jobs of one lane running at once when no other lane has jobs: one huge directory, whose
// lock every name given in it waits for. On ext4, a copy of 100,000 files into one directory
// took 6.7 s with one worker, 3.8 with two, 2.9 with three and 2.7 with four or six; of
// 1,000,000 (where each name takes longer to find and add) 26.7 s with four, 21.9 with six,
// 23.1 with eight and 23.3 with twelve (medians): beyond six they only spin on its lock.
constexpr int kLaneMostWidth = 6;
// How long a worker that runs out of work looks for more before it sleeps, and how many look at
// once: when the jobs find little to do, as in a re-run, the walk hands over the next one
// sooner than that, and a worker still awake takes it without the walk paying to wake one (on a
// virtual machine, waking a sleeping thread took a fifth of the walk's time). More workers
// looking would only wait for each other's lock.
constexpr auto kLookFor = std::chrono::microseconds(300);
constexpr int kMostLooking = 6;

// The workers the calling thread is one of, if any.
thread_local const Workers* workingFor = nullptr;

}  // namespace

// The lock of the workers guards every member.
class Lane {
 public:
  std::unique_ptr<Job> first;  // the jobs waiting, each holding the next
  Job* last = nullptr;
  int running = 0;
  Workers::Offers* offeredIn = nullptr;
  // Its node of offered_ or spare_ while in neither.
  Workers::Offers::node_type place;
  std::shared_ptr<Lane> held;  // itself while it has jobs waiting: they outlive the walk
};

std::unique_ptr<Workers> Workers::Start(const WorkerPlan& plan) {
  if (plan.workers < 2) return nullptr;
  std::unique_ptr<Workers> workers(new Workers(plan.workers, plan.buffers));
  if (workers->threads_.empty()) workers.reset();
  return workers;
}

Workers::Workers(int count, int buffers) : mostBuffers_(static_cast<size_t>(buffers)) {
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

std::shared_ptr<Lane> Workers::NewLane() {
  // Its node of the offered lanes is made here, before any lock: offering the lane then
  // allocates nothing.
  auto lane = std::make_shared<Lane>();
  Offers made;
  lane->place = made.extract(made.emplace(0, lane.get()).first);
  return lane;
}

void Workers::Withdraw(Lane& lane) {
  if (!lane.offeredIn) return;
  lane.place = lane.offeredIn->extract({lane.first->order_, &lane});
  lane.offeredIn = nullptr;
}

void Workers::Offer(Lane& lane) {
  Offers* in = !lane.first                     ? nullptr
               : lane.running < kLaneWidth     ? &offered_
               : lane.running < kLaneMostWidth ? &spare_
                                               : nullptr;
  if (in == lane.offeredIn) return;
  Withdraw(lane);
  lane.offeredIn = in;
  if (!in) return;
  lane.place.value() = {lane.first->order_, &lane};
  in->insert(std::move(lane.place));
  Wake();
}

void Workers::Queue(const std::shared_ptr<Lane>& lane, std::unique_ptr<Job> job, size_t size,
                    Place place) {
  if (!lane->first) {
    ++lanesWaiting_;
    lane->held = lane;
  }
  job->size_ = size;
  waiting_ += size;
  if (!lane->last) {
    lane->last = job.get();
    lane->first = std::move(job);
  } else if (place == Place::kFirst) {
    job->next_ = std::move(lane->first);
    lane->first = std::move(job);
  } else {
    Job* queued = job.get();
    lane->last->next_ = std::move(job);
    lane->last = queued;
  }
}

bool Workers::HasRoom(const Lane& lane) const {
  return waiting_ < kWaitingPerWorker * threads_.size() &&
         (lane.first || lanesWaiting_ < kLanesWaitingPerWorker * threads_.size());
}

void Workers::RunLaneJob(std::unique_lock<std::mutex>& lock) {
  JobContext context{.buffers = {.shared = this}};
  std::unique_ptr<Job> job = Next(&context);
  lock.unlock();
  (*job)(context);
  job.reset();
  relockShortly(lock);
  Ended(context);
}

void Workers::Submit(const std::shared_ptr<Lane>& lane, std::unique_ptr<Job> job, size_t size) {
  lockShortly(mutex_);
  std::unique_lock lock(mutex_, std::adopt_lock);
  while (!HasRoom(*lane)) {
    // A worker that walks a subtree does not wait for the others to make room: they may all be
    // walking too. It copies what waits meanwhile, where it may; a lane's jobs never wait for
    // anything handed over after them.
    if (workingFor == this && (!offered_.empty() || !spare_.empty())) {
      RunLaneJob(lock);
    } else {
      room_.wait(lock);
    }
  }
  job->order_ = handedOver_++;
  Queue(lane, std::move(job), size, Place::kLast);
  Offer(*lane);
}

void Workers::SubmitFirst(std::unique_ptr<Job> job) {
  lockShortly(mutex_);
  std::lock_guard lock(mutex_, std::adopt_lock);
  first_.push_back(std::move(job));
  Wake();
}

bool Workers::TakesWalk() const { return walksWaiting_.load() < threads_.size(); }

void Workers::SubmitWalk(std::unique_ptr<Job> job) {
  lockShortly(mutex_);
  std::lock_guard lock(mutex_, std::adopt_lock);
  walks_.push_back(std::move(job));
  walksWaiting_.store(walks_.size());
  Wake();
}

void Workers::HandBack(JobContext& context, std::unique_ptr<Job> rest, size_t size) {
  lockShortly(mutex_);
  std::lock_guard lock(mutex_, std::adopt_lock);
  std::shared_ptr<Lane> lane = std::move(context.lane);
  Withdraw(*lane);
  rest->order_ = context.order;
  Queue(lane, std::move(rest), size, Place::kFirst);
  --lane->running;
  Offer(*lane);
}

std::unique_ptr<Job> Workers::Next(JobContext* context) {
  Offers& from = offered_.empty() ? spare_ : offered_;
  Lane& lane = *from.begin()->second;
  lane.place = from.extract(from.begin());
  lane.offeredIn = nullptr;
  context->lane = lane.held;
  std::unique_ptr<Job> job = std::move(lane.first);
  lane.first = std::move(job->next_);
  if (!lane.first) {
    lane.last = nullptr;
    --lanesWaiting_;
    lane.held.reset();  // context holds it now
  }
  context->order = job->order_;
  ++lane.running;
  waiting_ -= job->size_;
  room_.notify_all();  // those waiting wait for different room
  Offer(lane);
  return job;
}

bool Workers::HasWork() const {
  return stopping_ || !offered_.empty() || !spare_.empty() || !first_.empty() || !walks_.empty();
}

void Workers::Wake() {
  offers_.fetch_add(1, std::memory_order_release);
  if (spinning_ == 0) ready_.notify_one();
}

void Workers::AwaitWork(std::unique_lock<std::mutex>& lock) {
  auto until = std::chrono::steady_clock::now() + kLookFor;
  while (!HasWork() && spinning_ < kMostLooking && std::chrono::steady_clock::now() < until) {
    uint64_t seen = offers_.load(std::memory_order_acquire);
    ++spinning_;
    lock.unlock();
    for (int spin = 1; offers_.load(std::memory_order_acquire) == seen; ++spin) {
      relaxCpu();
      if (spin % 64 == 0 && std::chrono::steady_clock::now() > until) break;
    }
    relockShortly(lock);
    --spinning_;
  }
  ready_.wait(lock, [&] { return HasWork(); });
  // More work than this worker takes, and nobody awake to take it: the next worker is woken.
  if (spinning_ == 0 && !stopping_ &&
      (offered_.size() + spare_.size() + first_.size() + walks_.size() > 1))
    ready_.notify_one();
}

void Workers::Work() {
  workingFor = this;
  std::unique_lock lock(mutex_);
  for (;;) {
    AwaitWork(lock);
    if (!first_.empty() || !walks_.empty()) {
      std::deque<std::unique_ptr<Job>>& from = !first_.empty() ? first_ : walks_;
      std::unique_ptr<Job> job = std::move(from.front());
      from.pop_front();
      walksWaiting_.store(walks_.size());
      JobContext context{.buffers = {.shared = this}};
      lock.unlock();
      (*job)(context);
      job.reset();
      relockShortly(lock);
      continue;
    }
    if (offered_.empty() && spare_.empty()) return;
    RunLaneJob(lock);
  }
}

void Workers::Ended(JobContext& context) {
  if (!context.lane) return;  // handed back its place in the lane
  --context.lane->running;
  Offer(*context.lane);
}

char* Workers::Borrow() {
  std::unique_lock lock(buffersMutex_);
  while (freeBuffers_.empty()) {
    if (buffers_.size() < mostBuffers_) {
      std::unique_ptr<char[]> made(new (std::nothrow) char[kDataBufSize]);
      if (made) return buffers_.emplace_back(std::move(made)).get();
      if (buffers_.empty()) return nullptr;  // none to wait for
      mostBuffers_ = buffers_.size();
    }
    bufferBack_.wait(lock);
  }
  char* buffer = freeBuffers_.back();
  freeBuffers_.pop_back();
  return buffer;
}

void Workers::GiveBack(char* buffer) {
  {
    std::lock_guard lock(buffersMutex_);
    freeBuffers_.push_back(buffer);
  }
  bufferBack_.notify_one();
}

BufferLoan::~BufferLoan() {
  if (borrowed_) buffers_.shared->GiveBack(borrowed_);
}

std::span<char> BufferLoan::Get() {
  if (!buffers_.shared) return {buffers_.callers, kDataBufSize};
  if (!borrowed_) borrowed_ = buffers_.shared->Borrow();
  return borrowed_ ? std::span<char>(borrowed_, kDataBufSize) : std::span<char>();
}

}  // namespace zelnor
