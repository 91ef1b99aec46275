// The workers that copy files while the walk goes on. The walk decides everything in its own
// order; a job only copies one entry, printing into the message slot reserved for it when it was
// handed over. With one CPU to run on, or a destination whose data lies on rotating disks (see
// storage/DiskRotation.h), there are no workers and every job runs at once on the calling thread:
// parallel seeks on a rotating disk cost more than they bring.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Messages.h"

namespace zelnor {

// Work handed to a worker; it is destroyed on the worker once done.
class Task {
 public:
  virtual ~Task() = default;
  virtual void Do() = 0;
};

class Workers {
 public:
  // Workers for a copy into the directory destination, as many as the CPUs the process may run
  // on, up to most; nullptr where they do not pay or none can be started.
  static std::unique_ptr<Workers> For(const char* destination, int most);
  ~Workers();  // waits for the jobs handed over, then ends the threads
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Hands a task to a worker; waits while many tasks wait already.
  void Submit(std::unique_ptr<Task> task);

  // A worker's own transfer buffer on a worker thread (nullptr when it cannot be allocated),
  // else dataBuf.
  static char* TransferBuffer(char* dataBuf);

 private:
  explicit Workers(int count);
  void Work();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable room_;
  std::deque<std::unique_ptr<Task>> tasks_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace zelnor
