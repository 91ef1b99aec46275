// BDirectory is an open directory and its entries. GetNextDirents fills a caller's buffer with
// records in the layout below, back to back, each d_reclen leading to the next.
#pragma once

#include <cstdint>
#include <vector>

#include "storage/BNode.h"

namespace zelnor {

struct dirent {
  int32_t d_dev;
  int32_t d_pdev;
  uint64_t d_ino;
  uint64_t d_pino;
  uint16_t d_reclen;
  uint8_t d_type;  // the node's type as the directory tells it (DT_DIR...), or DT_UNKNOWN
  char d_name[1];
};

class BDirectory : public BNode {
 public:
  BDirectory() = default;
  // Opens the directory at name, or with Follow::kLink the one a final symbolic link leads to.
  BDirectory(int dirFd, const char* name, Follow follow);
  BDirectory(BDirectory&&) = default;
  BDirectory& operator=(BDirectory&&) = default;

  // Starts the enumeration again from the first entry; 0 or -errno.
  int Rewind();
  // Places as many whole entries as fit in size bytes, at most count: their number, 0 at the
  // end, or -errno.
  int GetNextDirents(dirent* buffer, size_t size, int32_t count);

  // Reads all entries from where the enumeration is, as the system lists them (records of
  // struct dirent64), into records, through the caller's buffer of size bytes: 0, -E2BIG when
  // they take more than most bytes, or -errno. The enumeration is then at its end. records is
  // allocated to its size, as it is likely let go on another thread.
  int ReadListing(char* buffer, size_t size, size_t most, std::vector<char>* records);
  // Takes records, a listing ReadListing made of this very directory, as all its entries: the
  // enumeration goes through them and reads nothing more.
  void AdoptListing(std::vector<char> records);

  // Closes the descriptor, keeping the directory's status and its place in the enumeration;
  // false (and still open) where that place or the directory's identity cannot be kept.
  bool Park();
  bool Parked() const { return parked_; }
  // Opens a parked directory again by its name relative to dirFd, never through a final link,
  // and only if it is the very directory it was (device and inode): 0, -ESTALE when another
  // node has taken its name, or -errno. The enumeration goes on where it was.
  int Reopen(int dirFd);

 private:
  std::vector<char> hostEntries_;  // what the last directory read returned
  size_t hostSize_ = 0;
  size_t hostAt_ = 0;
  bool read_ = false;
  bool ended_ = false;     // the last directory read found no more entries
  bool complete_ = false;  // the entries read hold all that are left
  bool parked_ = false;
  off_t position_ = 0;  // where a parked enumeration goes on
};

}  // namespace zelnor
