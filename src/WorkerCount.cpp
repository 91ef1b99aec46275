/*
 * Works out how many workers and transfer buffers a copy gets. planWorkersFor gathers the facts
 * from the system and the two paths; planWorkers decides from those values alone, with {0, 0}
 * meaning no workers.
 */
#include "WorkerCount.h"

#include <sched.h>
#include <sys/stat.h>

#include <algorithm>

#include "storage/DiskRotation.h"

namespace zelnor {

namespace {

int workersFor(int onCpus, int most, FileSystemKind source, FileSystemKind destination,
               int groups) {
  if (destination == FileSystemKind::kOneTree) return std::min(onCpus, kOneTreeWorkers);
  // An unknown group count (0) falls through to the CPU count. Capping groups before multiplying
  // keeps the product small: 4 groups on 16 CPUs give min(16, 2 * 4) = 8.
  if (destination == FileSystemKind::kLockedGroups && groups > 0 &&
      source != FileSystemKind::kWaitsForServer)
    return std::min(onCpus, kWorkersPerGroup * std::min(groups, kMostCpuWorkers));
  if (source == FileSystemKind::kWaitsForServer || destination == FileSystemKind::kWaitsForServer)
    return std::min(kWaitingWorkers, most);
  return onCpus;
}

int cpusAvailable() {
  cpu_set_t set;
  // Counting one CPU on failure leaves no workers, unless a side waits on a server.
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return CPU_COUNT(&set);
}

}  // namespace

WorkerPlan planWorkers(int cpus, int most, bool rotates, FileSystemKind source,
                       FileSystemKind destination, int groups) {
  if (rotates) return {0, 0};
  int onCpus = std::min({cpus, kMostCpuWorkers, most});
  int workers = workersFor(onCpus, most, source, destination, groups);
  if (workers < 2) return {0, 0};
  // With 4 CPUs and 64 waiting workers, 4 buffers are shared.
  return {workers, std::max(1, std::min(onCpus, workers))};
}

WorkerPlan planWorkersFor(const char* source, const char* destination, int most) {
  struct stat st;
  if (stat(destination, &st) != 0) return {0, 0};
  FileSystemKind into = kindOf(destination);
  int groups = into == FileSystemKind::kLockedGroups ? allocationGroupsOf(destination) : 0;
  return planWorkers(cpusAvailable(), most, rotates("/sys", st.st_dev), kindOf(source), into,
                     groups);
}

}  // namespace zelnor
