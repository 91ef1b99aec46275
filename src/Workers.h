// The workers that copy files while the walk goes on. The walk decides everything in its own
// order; a job only copies one entry, printing into the message slot reserved for it when it was
// handed over. With one CPU to run on (or a rotating destination disk) there are no workers and
// every job runs at once on the calling thread.
#pragma once

#include <functional>

namespace zelnor {

// Whether jobs run on workers for a copy into the directory destination.
bool workersFor(const char* destination);

// Runs job on a worker, or at once where there are none, then done with its result once its
// messages are complete; waits while many jobs wait already.
void runJob(std::function<int()> job, std::function<void(int)> done);

// The transfer buffer of the calling thread: dataBuf on the main thread.
char* transferBuffer();

}  // namespace zelnor
