// The workers that copy files while the walk goes on: the pooled JobRunner. The walk decides
// everything in its own order; a job only copies the entries handed to it, or walks a subtree
// handed to it in its place in that order, printing into the message slot reserved for it when
// it was handed over. How many there are follows
// WorkerCount.h: with one CPU to run on, or a destination whose data lies on rotating disks (see
// storage/DiskRotation.h), there are none, and the run's jobs run inline (JobRunner.h); where the
// file system waits on a server, more than the CPUs.
//
// Jobs come in lanes, one per destination directory: the names a job gives its files all go
// into its lane's directory, and each name waits for that directory's lock. So a lane has two
// jobs running at once while other lanes have jobs, the other workers taking the jobs of the
// next directories: names go into several directories in parallel. With no other lane to serve,
// a lane has a few more, as many as its directory's lock serves. A free worker takes the job
// handed over first among the lanes that have room; since a job waits only for work handed over
// before it, that work is always running or next to run, and no wait can last forever. The few
// jobs that go before all others (SubmitFirst) run in the order they came, then the walks of
// subtrees (SubmitWalk), which hand over more work. A worker that walks a subtree never waits
// for room to hand its batches over, as the walk on the calling thread does: every worker could
// be walking. It copies a batch waiting meanwhile.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "JobRunner.h"
#include "WorkerCount.h"
#include "storage/DataCopy.h"

namespace zelnor {

// The pooled runner: worker threads that run the jobs handed over, in lanes.
class Workers : public JobRunner {
 public:
  // Starts the workers of plan (WorkerCount.h); nullptr where none can be started.
  static std::unique_ptr<Workers> Start(const WorkerPlan& plan);
  ~Workers() override;  // waits for the jobs handed over, then ends the threads
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  bool RunsApart() const override { return true; }
  std::shared_ptr<Lane> NewLane() override;
  // Waits while many entries wait already.
  void Submit(const std::shared_ptr<Lane>& lane, std::unique_ptr<Job> job, size_t size) override;
  void SubmitFirst(std::unique_ptr<Job> job) override;
  bool TakesWalk() const override;
  void SubmitWalk(std::unique_ptr<Job> job) override;
  // Lets the lane run its next job as though this one had ended.
  void HandBack(JobContext& context, std::unique_ptr<Job> rest, size_t size) override;

 private:
  friend class BufferLoan;
  friend class Lane;
  // Lanes by the order of their first job waiting.
  using Offers = std::set<std::pair<uint64_t, Lane*>>;

  Workers(int count, int buffers);
  // One of the shared transfer buffers, waiting while all are lent; nullptr when none can be
  // allocated.
  char* Borrow();
  void GiveBack(char* buffer);
  void Work();
  bool HasWork() const;  // the lock is held
  // Whether a job may be handed over now in lane; the lock is held.
  bool HasRoom(const Lane& lane) const;
  // Runs the next job of a lane, the lock held before and after: what a worker does, also while
  // what it hands over waits for room.
  void RunLaneJob(std::unique_lock<std::mutex>& lock);
  // Lets a worker know of new work: one still looking takes it, else a sleeping one is woken.
  void Wake();
  // Waits until there is work, looking for it a while before it sleeps.
  void AwaitWork(std::unique_lock<std::mutex>& lock);
  // Takes the job to run next, telling context its lane and order; the lock is held.
  std::unique_ptr<Job> Next(JobContext* context);
  // The job that ran as context has ended; the lock is held.
  void Ended(JobContext& context);
  void Offer(Lane& lane);
  void Withdraw(Lane& lane);
  enum class Place { kFirst, kLast };
  // Puts job, of size entries, at place among those lane has waiting.
  void Queue(const std::shared_ptr<Lane>& lane, std::unique_ptr<Job> job, size_t size, Place place);

  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable room_;
  // Lanes with jobs waiting and room to run one; those with room only when no other lane has any.
  Offers offered_;
  Offers spare_;
  std::deque<std::unique_ptr<Job>> first_;  // jobs that go before all others
  std::deque<std::unique_ptr<Job>> walks_;  // walks of subtrees, before the lanes' jobs
  std::atomic<size_t> walksWaiting_{0};     // walks_.size(), for the walks to read unlocked
  uint64_t handedOver_ = 0;
  size_t waiting_ = 0;       // entries in jobs not yet taken
  size_t lanesWaiting_ = 0;  // lanes with such jobs
  bool stopping_ = false;
  int spinning_ = 0;                 // workers looking for work, not yet asleep
  std::atomic<uint64_t> offers_{0};  // work handed over so far, for those looking to see
  std::vector<std::thread> threads_;

  std::mutex buffersMutex_;
  std::condition_variable bufferBack_;
  size_t mostBuffers_;
  std::vector<std::unique_ptr<char[]>> buffers_;  // those allocated so far
  std::vector<char*> freeBuffers_;
};

// The transfer buffer of one file's data or one listing, taken at the first Get and held until
// the loan ends: one of the workers' shared ones, on a worker (see WorkerCount.h), else the
// calling thread's own. Get is empty when none can be had.
class BufferLoan : public DataBuffer {
 public:
  explicit BufferLoan(const TransferBuffers& buffers) : buffers_(buffers) {}
  ~BufferLoan();
  BufferLoan(const BufferLoan&) = delete;
  BufferLoan& operator=(const BufferLoan&) = delete;

  std::span<char> Get() override;

 private:
  TransferBuffers buffers_;
  char* borrowed_ = nullptr;
};

}  // namespace zelnor
