#include "storage/TempRegistry.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>

namespace zelnor::tempRegistry {

namespace {

constexpr int kSlots = 256;
// A slot's state, with the thread that holds it while it fills it and makes the name: the
// handler must know whether a name in the making is its own thread's, which it interrupted.
enum : uint64_t { kFree, kFilling, kMaking, kRecorded, kStateBits = 8 };
constexpr uint64_t kStateMask = (uint64_t{1} << kStateBits) - 1;

struct Slot {
  std::atomic<uint64_t> state{kFree};
  int dirFd = -1;
  char name[NAME_MAX + 1] = {};
};

Slot slots[kSlots];
std::atomic<bool> ending{false};

uint64_t heldBy(uint64_t state) { return static_cast<uint64_t>(gettid()) << kStateBits | state; }

[[noreturn]] void waitForTheEnd() {
  for (;;) pause();
}

// How long the handler waits for another thread to make a name it has begun (a creation takes
// far less): 1 ms at a time, 2 s at most for all of them, so that a stuck file system cannot
// keep the process.
constexpr int kMakingWaits = 2000;

// Removes the slot's name once nobody is making it any more; waited counts the waits of the
// handler so far.
void removeWhenMade(Slot& slot, int& waited) {
  const struct timespec pauseForMaker = {0, 1000000};
  for (;; ++waited) {
    uint64_t state = slot.state.load();
    uint64_t phase = state & kStateMask;
    if (phase == kFree) return;
    bool mine = (state >> kStateBits) == static_cast<uint64_t>(gettid());
    // A name this thread was filling in was never made; one it was making may have been.
    if (phase == kRecorded || (phase == kMaking && (mine || waited >= kMakingWaits))) {
      (void)unlinkat(slot.dirFd, slot.name, 0);  // best effort
      return;
    }
    if (mine || waited >= kMakingWaits) return;
    (void)nanosleep(&pauseForMaker, nullptr);  // woken early by a signal: the wait goes on
  }
}

void removeRecorded(int signal) {
  ending.store(true);
  int waited = 0;
  for (Slot& slot : slots) removeWhenMade(slot, waited);
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  (void)sigaction(signal, &action, nullptr);  // cannot fail for these signals
  (void)raise(signal);                        // delivered when the handler returns
}

// Whether the process started with signal ignored, as under nohup or in a script's background
// job: its caller asked that the signal not end it.
bool startedIgnored(int signal) {
  struct sigaction current;
  return sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

}  // namespace

int record(int dirFd, const char* name) {
  if (ending.load()) waitForTheEnd();
  for (int i = 0; i < kSlots; ++i) {
    uint64_t expected = kFree;
    if (!slots[i].state.compare_exchange_strong(expected, heldBy(kFilling))) continue;
    slots[i].dirFd = dirFd;
    std::strncpy(slots[i].name, name, NAME_MAX);
    slots[i].state.store(heldBy(kMaking));
    // Either the handler sees the name in the making and waits for it, or this sees the end.
    if (ending.load()) {
      slots[i].state.store(kFree);
      waitForTheEnd();
    }
    return i;
  }
  return -1;
}

void made(int slot) {
  if (slot >= 0) slots[slot].state.store(kRecorded);
}

void forget(int slot) {
  if (slot >= 0) slots[slot].state.store(kFree);
}

void installSignalCleanup() {
  struct sigaction action = {};
  action.sa_handler = removeRecorded;
  // The others wait while the handler runs, so that it finishes what it removes.
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) (void)sigaddset(&action.sa_mask, signal);
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
    if (!startedIgnored(signal)) (void)sigaction(signal, &action, nullptr);
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  (void)sigaction(SIGXFSZ, &ignore, nullptr);  // valid signals and handlers: cannot fail
}

}  // namespace zelnor::tempRegistry
