// The progress of a run: the files and bytes the walk has found and those the copies are done
// with, counted from every thread. A run counts nothing unless its options ask for it (the base
// class does nothing); under --progress, countingProgress() shows them on standard error: on a
// terminal in one line that a reporter thread redraws a few times a second below the messages
// (Messages.h keeps the two apart), which at the end gives way to a one-line summary, all that is
// printed when standard error is not a terminal. Standard output never sees any of it.
#pragma once

#include <cstdint>
#include <memory>

namespace zelnor {

class Progress {
 public:
  Progress() = default;
  virtual ~Progress() = default;
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // The next source is the last: once its walk ends, the totals are final.
  virtual void LastSource() {}
  // The walk met a file (any node but a directory copied with its tree) of bytes bytes.
  virtual void Found(uint64_t /*bytes*/) {}
  // A file the walk found without looking at it (Found(0)) holds bytes bytes, as its job learned
  // before its copy.
  virtual void Sized(uint64_t /*bytes*/) {}
  // The walk of a source is over.
  virtual void WalkEnded() {}
  // bytes more of the data of the file the calling thread copies have moved: counted at once, so
  // that a large file shows its progress before it is done.
  virtual void Copied(uint64_t /*bytes*/) {}
  // A file the walk found, of bytes bytes, is done with, its copy's result being result; it then
  // counts bytes bytes in all, those Copied() counted among them. Returns result.
  virtual int Done(uint64_t /*bytes*/, int result) { return result; }
  // After the last copy: takes the line away and prints the summary on standard error.
  virtual void Finish() {}
};

// The progress that counts, started now: on a terminal with its reporter.
std::unique_ptr<Progress> countingProgress();

}  // namespace zelnor
