// The workers that copy files while the walk goes on. The walk decides everything in its own
// order; a job only copies one entry, printing into the message slot reserved for it when it was
// handed over. With one CPU to run on, or a destination whose data lies on rotating disks (see
// storage/DiskRotation.h), there are no workers and every job runs at once on the calling thread:
// parallel seeks on a rotating disk cost more than they bring.
#pragma once

#include <functional>
#include <vector>

#include "Messages.h"

namespace zelnor {

// Whether jobs run on workers for a copy into the directory destination; starts them once.
bool workersFor(const char* destination);
bool workersRunning();

// Jobs that one worker runs one after another, their messages in one slot reserved when the
// first joined: a job may join only while the calling thread has printed nothing since.
class JobBatch {
 public:
  bool Empty() const { return jobs_.empty(); }
  bool Accepts() const;
  void Add(std::function<int()> job);
  // Hands the jobs to a worker, then done with their results or-ed; waits while many jobs wait
  // already. The batch is empty afterwards.
  void Submit(std::function<void(int)> done);

 private:
  std::vector<std::function<int()>> jobs_;
  MessageSlot* slot_ = nullptr;
  unsigned long printed_ = 0;
};

// The transfer buffer of the calling thread: dataBuf on the main thread; nullptr when a
// worker's cannot be allocated.
char* transferBuffer();

}  // namespace zelnor
