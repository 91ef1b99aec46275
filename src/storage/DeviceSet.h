// Devices a run has learned something about, each file system found out once by the first copy
// onto it, so that the others never pay for the question. Looking one up costs nothing while
// the set is empty.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace zelnor {

class DeviceSet {
 public:
  bool Empty() const { return !any_.load(std::memory_order_acquire); }
  bool Contains(dev_t device) {
    if (Empty()) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    return std::find(devices_.begin(), devices_.end(), device) != devices_.end();
  }
  void Add(dev_t device) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (std::find(devices_.begin(), devices_.end(), device) == devices_.end())
      devices_.push_back(device);
    any_.store(true, std::memory_order_release);
  }

 private:
  std::atomic<bool> any_{false};
  std::mutex mutex_;
  std::vector<dev_t> devices_;
};

}  // namespace zelnor
