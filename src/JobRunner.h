// Running the jobs of a copy, behind one interface: inline, every job at once on the thread that
// hands it over (InlineJobs, below), or pooled on worker threads (Workers.h), as the run's policy
// finds pays (WorkerCount.h). A job is data and code the walk made; the runner only decides
// where and when it runs, and tells it so when it runs (JobContext).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

namespace zelnor {

// The jobs that name files in one directory, so that a pooled runner spreads them over
// directories (Workers.h); an inline runner has none.
class Lane;
class Workers;

// The transfer buffers a copy may read and write through (BufferLoan, Workers.h): one of those
// the workers share, on a worker, else the calling thread's own, of kDataBufSize bytes.
struct TransferBuffers {
  Workers* shared = nullptr;
  char* callers = nullptr;
};

// Where a job runs, handed to it as it runs: the buffers it copies through, its lane and when it
// was handed over, which a job that hands back part of its work (JobRunner::HandBack) gives up.
// Inline there is no lane.
struct JobContext {
  TransferBuffers buffers;
  std::shared_ptr<Lane> lane{};
  uint64_t order = 0;
};

// Work handed to a runner; it is destroyed on the thread that ran it, once done.
class Job {
 public:
  virtual ~Job() = default;
  virtual void operator()(JobContext& context) = 0;

 private:
  friend class Workers;
  // Its place while it waits in a pooled runner's lane, kept in the job itself so that handing
  // it over allocates nothing under the runner's lock.
  std::unique_ptr<Job> next_;
  uint64_t order_ = 0;  // when it was handed over
  size_t size_ = 0;     // entries it copies
};

class JobRunner {
 public:
  virtual ~JobRunner() = default;

  // Whether jobs run apart from the thread that hands them over, after the call that hands them
  // over returns: the walk then gathers neighbours into batches, reserves a message slot for each
  // job, and has listings read ahead of it.
  virtual bool RunsApart() const = 0;
  // A lane for the jobs that name files in one directory.
  virtual std::shared_ptr<Lane> NewLane() = 0;
  // Hands over a job of size entries in its lane; may wait while many entries wait already.
  virtual void Submit(const std::shared_ptr<Lane>& lane, std::unique_ptr<Job> job, size_t size) = 0;
  // Hands over a job that goes before all others, in the order such jobs come, never waiting:
  // a job may hand one over.
  virtual void SubmitFirst(std::unique_ptr<Job> job) = 0;
  // Whether the walk of a subtree met now would start sooner as a job of its own (SubmitWalk) than
  // on the walking thread after what it walks first: a worker is free or soon will be, fewer
  // walks waiting than there are workers. Never where jobs do not run apart.
  virtual bool TakesWalk() const = 0;
  // Hands over the walk of a subtree, to run after the jobs handed over first and before those of
  // any lane, never waiting.
  virtual void SubmitWalk(std::unique_ptr<Job> job) = 0;
  // From the job running as context: hands back rest, of size entries, the part of its work it
  // leaves to others, to run before the other jobs of its lane, and gives up its place in the
  // lane for what it still does (a large file's data, which waits for no directory's lock).
  virtual void HandBack(JobContext& context, std::unique_ptr<Job> rest, size_t size) = 0;
};

// Every job at once on the calling thread. A job handed over first while another runs (a claimed
// name the running job tells of) runs right after that one, in the order they came.
class InlineJobs : public JobRunner {
 public:
  // callers: the calling thread's transfer buffer, which the jobs copy through.
  explicit InlineJobs(char* callers) : callers_(callers) {}

  bool RunsApart() const override { return false; }
  std::shared_ptr<Lane> NewLane() override { return nullptr; }
  void Submit(const std::shared_ptr<Lane>& lane, std::unique_ptr<Job> job, size_t size) override;
  void SubmitFirst(std::unique_ptr<Job> job) override;
  bool TakesWalk() const override { return false; }
  void SubmitWalk(std::unique_ptr<Job> job) override { RunNowAndAfter(std::move(job)); }
  // The rest runs once the job that hands it back ends.
  void HandBack(JobContext& context, std::unique_ptr<Job> rest, size_t size) override;

 private:
  void RunNowAndAfter(std::unique_ptr<Job> job);

  char* callers_;
  bool running_ = false;
  std::deque<std::unique_ptr<Job>> after_;  // handed over while a job ran
};

}  // namespace zelnor
