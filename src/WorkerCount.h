// How many workers copy at once, and how many transfer buffers they share (see Workers.h).
//
// Where the processors are the limit, a worker for each CPU the process may run on: more would
// only take turns on them. Where the file system is the limit, its requests waiting on a server
// (a FUSE daemon, a network file system's server) while the worker sleeps in the kernel, more
// requests in flight shorten the copy until the server serves no more at once: more workers
// than CPUs, kWaitingWorkers. Into a file system that keeps its metadata in one locked tree
// (btrfs), two: a copy of the tree into a btrfs image took 1.6 s with two workers against 1.9
// with none and 2.1 with three, 4.3 to 6.8 with fifteen, each waiting for the tree's root. Into
// XFS, two for each allocation group, one making a file while another names one: every file
// made and every file named locks its group's inode header, so workers beyond those take turns
// on the few headers, each turn a sleep and a wake. A tree copied into an image of four groups
// took 0.50 s with eight workers against 0.63 with fifteen (and 0.65 with four). Out of a file
// system that waits on a server the waiting count, into XFS too: the copy waits on the server
// above all, and fewer workers there were never measured. Onto rotating disks none: parallel
// seeks cost more than they bring. Fewer than two workers is none: every job runs on the
// calling thread.
//
// The extra workers of a waiting file system own no transfer buffer: the kernel's copy needs
// none, and the few copies that read and write through a buffer borrow one of as many as the
// CPUs would have workers.
#pragma once

#include <cstddef>

#include "storage/FileSystemKind.h"

namespace zelnor {

// The bytes of one transfer buffer: the caller's, or one the workers share.
inline constexpr size_t kDataBufSize = 1000000;

// Requests in flight where they wait on a server, set by the build (ZELNOR_WAITING_WORKERS,
// default 64): a passthrough that answers after 200 us and serves 64 requests at once took a
// quarter of the tree fastest with 64 (the benchmark's README has the curve).
inline constexpr int kWaitingWorkers = ZELNOR_WAITING_WORKERS;
// Workers where the processors are the limit, whatever the CPUs.
inline constexpr int kMostCpuWorkers = 64;
// Workers into a file system whose metadata is one locked tree.
inline constexpr int kOneTreeWorkers = 2;
// Workers for each allocation group of a file system that locks a group's header to make or
// name a file.
inline constexpr int kWorkersPerGroup = 2;

struct WorkerPlan {
  int workers;  // fewer than 2: none
  int buffers;  // transfer buffers the workers share
};

// cpus: the CPUs the process may run on; most: the threads the descriptor limit allows;
// rotates: the destination's data lies on rotating disks; source and destination: the kinds of
// their file systems; groups: the destination's allocation groups where its kind locks them, 0
// when they are not known.
WorkerPlan planWorkers(int cpus, int most, bool rotates, FileSystemKind source,
                       FileSystemKind destination, int groups);

// The plan for a copy of source into the directory destination, at most most workers, from the
// CPUs the process may run on and what the paths lie on. The paths only guide how many workers
// to start: a node changed under them since costs speed, never what is copied.
WorkerPlan planWorkersFor(const char* source, const char* destination, int most);

}  // namespace zelnor
