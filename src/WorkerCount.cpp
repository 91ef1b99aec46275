#include "WorkerCount.h"

#include <algorithm>

namespace zelnor {

WorkerPlan planWorkers(int cpus, int most, bool rotates, bool waits) {
  int onCpus = std::min({cpus, kMostCpuWorkers, most});
  if (rotates) return {0, 0};
  int workers = waits ? std::min(kWaitingWorkers, most) : onCpus;
  if (workers < 2) return {0, 0};
  return {workers, std::max(1, std::min(onCpus, workers))};
}

}  // namespace zelnor
