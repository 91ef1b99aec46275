#include "WorkerCount.h"

#include <algorithm>

namespace zelnor {

namespace {

int workersFor(int onCpus, int most, FileSystemKind source, FileSystemKind destination) {
  if (destination == FileSystemKind::kOneTree) return std::min(onCpus, kOneTreeWorkers);
  if (source == FileSystemKind::kWaitsForServer || destination == FileSystemKind::kWaitsForServer)
    return std::min(kWaitingWorkers, most);
  return onCpus;
}

}  // namespace

WorkerPlan planWorkers(int cpus, int most, bool rotates, FileSystemKind source,
                       FileSystemKind destination) {
  if (rotates) return {0, 0};
  int onCpus = std::min({cpus, kMostCpuWorkers, most});
  int workers = workersFor(onCpus, most, source, destination);
  if (workers < 2) return {0, 0};
  return {workers, std::max(1, std::min(onCpus, workers))};
}

}  // namespace zelnor
