#include "storage/TempRegistry.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace zelnor::tempRegistry {

namespace {

constexpr int kSlots = 256;
enum : int { kFree, kFilling, kRecorded };

struct Slot {
  std::atomic<int> state{kFree};
  int dirFd = -1;
  char name[kNameSize] = {};
};

Slot slots[kSlots];

void removeRecorded(int signal) {
  for (Slot& slot : slots)
    if (slot.state.load() == kRecorded) (void)unlinkat(slot.dirFd, slot.name, 0);  // best effort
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
  for (int i = 0; i < kSlots; ++i) {
    int expected = kFree;
    if (!slots[i].state.compare_exchange_strong(expected, kFilling)) continue;
    slots[i].dirFd = dirFd;
    std::strncpy(slots[i].name, name, kNameSize - 1);
    slots[i].state.store(kRecorded);
    return i;
  }
  return -1;
}

void forget(int slot) {
  if (slot >= 0) slots[slot].state.store(kFree);
}

void installSignalCleanup() {
  struct sigaction action = {};
  action.sa_handler = removeRecorded;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
    if (!startedIgnored(signal)) (void)sigaction(signal, &action, nullptr);
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  (void)sigaction(SIGXFSZ, &ignore, nullptr);  // valid signals and handlers: cannot fail
}

}  // namespace zelnor::tempRegistry
