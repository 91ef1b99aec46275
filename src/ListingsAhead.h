// The listings of the subdirectories the walk is about to enter, read by a worker while the walk
// copies what comes before them: reading a directory is much of what the walk costs when the
// copy finds little to do. The walk takes each listing in its turn and reads any that is not
// ready itself. A listing is used only for the very directory it was read from, unchanged since
// (device, inode, change and modification times), so the walk sees what it would have read.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zelnor {

class ListingsAhead {
 public:
  struct Listing {
    std::vector<char> records;  // struct dirent64, as the system lists them
    struct statx status;        // of the directory just before it was read
  };

  // names: the subdirectories in the order the walk meets them, each with its terminating NUL;
  // held: the bytes of listings read and not yet taken, over the whole run.
  ListingsAhead(std::string names, size_t count, std::atomic<size_t>& held);
  ~ListingsAhead();
  ListingsAhead(const ListingsAhead&) = delete;
  ListingsAhead& operator=(const ListingsAhead&) = delete;

  // Whether a reader is to be started: listings wait to be read and none is being read. The one
  // asked starts it.
  bool WantsReader();
  // On a worker: reads the listings in turn through the source directory open as dirFd (none
  // when it is -1) and the worker's buffer of size bytes, until the walk has come to them, a few
  // wait already or the run holds enough of them.
  void Read(int dirFd, char* buffer, size_t size);
  // The walk, at the subdirectory name, which it found as status: its listing, or nothing when
  // the walk is to read it itself. Those before it the walk has passed. The status that comes
  // with it is the one the walk would have found had it read the directory itself: reading
  // moved its access time.
  std::optional<Listing> Take(const char* name, const struct statx& status);

 private:
  enum class State { kWaiting, kReading, kRead, kTaken };
  struct Item {
    const char* name;
    State state = State::kWaiting;
    Listing listing;
  };

  // The walk has passed item: it is not to be read, or to be kept. The lock is held.
  void Drop(Item& item);
  // Reads one listing; false when it could not be read whole.
  static bool ReadOne(int dirFd, const char* name, char* buffer, size_t size, Listing* listing);

  std::string names_;
  std::vector<Item> items_;
  std::atomic<size_t>& held_;
  std::mutex mutex_;
  size_t next_ = 0;      // the first the walk has not passed
  size_t ready_ = 0;     // read and not yet taken
  bool reader_ = false;  // a reader is started or runs
};

}  // namespace zelnor
