/*
 * Runs jobs on the calling thread, nesting those submitted mid-job and queuing the rest in after_
 * for the outermost call to drain.
 */
#include "JobRunner.h"

#include <utility>

namespace zelnor {

void InlineJobs::Submit(const std::shared_ptr<Lane>&, std::unique_ptr<Job> job, size_t) {
  RunNowAndAfter(std::move(job));
}

void InlineJobs::SubmitFirst(std::unique_ptr<Job> job) {
  if (running_) {
    after_.push_back(std::move(job));
    return;
  }
  RunNowAndAfter(std::move(job));
}

void InlineJobs::HandBack(JobContext&, std::unique_ptr<Job> rest, size_t) {
  after_.push_back(std::move(rest));
}

void InlineJobs::RunNowAndAfter(std::unique_ptr<Job> job) {
  bool outermost = !running_;
  running_ = true;
  JobContext here{.buffers = {.callers = callers_}};
  (*job)(here);
  // Frees what the job holds before any queued job starts.
  job.reset();
  if (!outermost) return;
  // running_ is still true here, so jobs queued meanwhile join this loop.
  while (!after_.empty()) {
    std::unique_ptr<Job> next = std::move(after_.front());
    after_.pop_front();
    (*next)(here);
  }
  running_ = false;
}

}  // namespace zelnor
