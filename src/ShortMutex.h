// A lock for sections of a few steps that many threads take at once, the walks of subtrees and
// the jobs of their files: a thread that finds it taken tries again for a moment before it
// sleeps, since putting a thread to sleep and waking it costs far more than such a section (on a
// virtual machine, waking one takes tens of microseconds).
#pragma once

#include <mutex>

namespace zelnor {

// Lets the processor know the thread waits in a loop.
inline void relaxCpu() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Takes mutex, trying a moment before it sleeps.
inline void lockShortly(std::mutex& mutex) {
  // About as long as the sections it guards take where the lock is busy.
  constexpr int kTries = 100;
  for (int tried = 0; tried < kTries; ++tried) {
    if (mutex.try_lock()) return;
    relaxCpu();
  }
  mutex.lock();
}

// Takes again, as lockShortly takes it, the mutex of lock, which was let go.
inline void relockShortly(std::unique_lock<std::mutex>& lock) {
  std::mutex* mutex = lock.release();
  lockShortly(*mutex);
  lock = std::unique_lock<std::mutex>(*mutex, std::adopt_lock);
}

// A mutex taken as lockShortly takes it, for std::lock_guard and std::unique_lock.
class ShortMutex {
 public:
  void lock() { lockShortly(mutex_); }
  bool try_lock() { return mutex_.try_lock(); }
  void unlock() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

}  // namespace zelnor
