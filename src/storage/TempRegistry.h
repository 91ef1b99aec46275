// The temporary names that exist at this moment, so that a signal that ends the process can
// remove them first. Recording and forgetting are lock-free. Once a signal has come no thread
// makes another temporary: the handler waits for the names other threads are making at that
// moment, removes every recorded one, restores the signal's default action and raises it again.
#pragma once

namespace zelnor::tempRegistry {

inline constexpr int kNameSize = 32;

// Records name (of NAME_MAX bytes at most) in dirFd before it is created: a slot, or -1 when all
// slots are taken (the name is then not removed by a signal). Once a signal ends the process, the
// thread that calls it waits for that end, making nothing. The attempt to make the name ends with
// made(slot) when it exists, else with forget(slot).
int record(int dirFd, const char* name);
void made(int slot);
void forget(int slot);

// SIGINT, SIGTERM, SIGHUP and SIGPIPE remove the recorded names, then end the process as they
// would have; those of them that the process started with ignored stay ignored. SIGXFSZ is
// ignored, so an oversized write fails like any other.
void installSignalCleanup();

}  // namespace zelnor::tempRegistry
