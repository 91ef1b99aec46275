// Moves a regular file's data into a new, empty file. The data stays in the kernel where it can:
// a clone where the file system shares blocks, else copy_file_range; a sparse source is copied
// extent by extent so that its holes stay holes; the kernel's copy goes in pieces, so that a
// large file tells how far it has come as it goes. Only the errors that mean "not supported here"
// fall back to reads and writes through a buffer the caller lends, from the exact offset reached;
// what a route (source and destination device) does not support is remembered, so a tree pays for
// it once.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>

#include "storage/BFile.h"

namespace zelnor {

enum class DataResult { kOk, kReadError, kWriteError, kNoBuffer };

// The buffer that reads and writes go through, asked for only when a file's data cannot stay in
// the kernel: a copy that needs none holds none. Empty when none can be had.
class DataBuffer {
 public:
  virtual std::span<char> Get() = 0;

 protected:
  ~DataBuffer() = default;
};

// Told the bytes of data as they are copied: each piece the kernel's copy or the buffer moved,
// a clone's whole length at once.
class DataCounter {
 public:
  virtual void Copied(uint64_t bytes) = 0;

 protected:
  ~DataCounter() = default;
};

struct DataOutcome {
  DataResult result;
  int error;  // -errno when result is not kOk
};

// Copies the data of from, freshly opened, to the end of its data as its status reported it, or
// to where its reads end if that comes first. A file that reports no size, or whose size the
// kernel cannot copy by (a file of procfs), is read until a read returns 0. destinationDevice is
// that of to's file system, or 0 where it is not known. kNoBuffer when the data needed the
// buffer and none could be had. counted is told the bytes as they move.
DataOutcome copyData(BFile& from, BFile& to, dev_t destinationDevice, DataBuffer& buffer,
                     DataCounter& counted);

// Empties to and takes both files back to their start, so that copyData can copy the data once
// more into the same file.
DataOutcome restartData(BFile& from, BFile& to);

}  // namespace zelnor
