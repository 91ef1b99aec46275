// What the tests of the data paths share: files of the shapes that tell one path's mistakes
// (lengths, holes, offsets beyond 32 bits), a byte-exact comparison that reads only where either
// file holds data, the blocks a file takes, whether its extents are shared with another file, and
// a file system mounted for one test: a tmpfs, or a small loop-mounted image of a file system
// that clones files.
#pragma once

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace zelnor::test {

inline constexpr off_t kMiB = off_t{1} << 20;
inline constexpr off_t kGiB = off_t{1} << 30;

struct Region {
  off_t offset;
  off_t size;
};

// A file of length bytes with data in its regions and holes everywhere else.
struct Shape {
  const char* name;
  off_t length;
  std::vector<Region> data;
  bool sparse;  // its holes take no blocks, so a copy must keep them
};

inline const std::vector<Shape>& dataShapes() {
  constexpr off_t kLarge = 4 * kGiB + 3 * kMiB + 1;
  static const std::vector<Shape> shapes = {
      {"empty", 0, {}, false},
      // Three transfer buffers and a byte; no whole number of blocks either.
      {"odd-length", 3000001, {{0, 3000001}}, false},
      // Data straddles the 4 GiB line, so an offset cut to 32 bits shows.
      {"beyond-4-GiB",
       kLarge,
       {{0, 70001}, {2 * kGiB + 1, 12289}, {4 * kGiB - 5000, 10000}, {kLarge - 777, 777}},
       true},
      {"data-only-at-its-end", 9 * kMiB + 1, {{9 * kMiB + 1 - 4001, 4001}}, true},
      {"ends-in-a-hole", 16 * kMiB + 3, {{0, 100003}, {5 * kMiB, 1}}, true},
  };
  return shapes;
}

// The byte a shape holds at an offset of its data: no two nearby offsets are alike, so data
// written at the wrong place shows.
inline char patternAt(off_t offset) {
  uint64_t x = static_cast<uint64_t>(offset) * 0x9E3779B97F4A7C15ull;
  return static_cast<char>((x >> 56) ^ (x >> 29));
}

inline off_t allocatedBytes(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path << ": " << std::strerror(errno);
  return static_cast<off_t>(st.st_blocks) * 512;
}

// Writes the shape at path, a new file; fails when its holes took blocks.
inline ::testing::AssertionResult writeShape(const std::string& path, const Shape& shape) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return ::testing::AssertionFailure() << path << ": " << std::strerror(errno);
  std::vector<char> chunk;
  for (const Region& region : shape.data) {
    for (off_t at = region.offset; at < region.offset + region.size;) {
      off_t size = std::min<off_t>(region.offset + region.size - at, kMiB);
      chunk.resize(static_cast<size_t>(size));
      for (off_t i = 0; i < size; ++i) chunk[static_cast<size_t>(i)] = patternAt(at + i);
      if (pwrite(fd, chunk.data(), chunk.size(), at) != size) {
        int error = errno;
        close(fd);
        return ::testing::AssertionFailure() << "pwrite " << path << ": " << std::strerror(error);
      }
      at += size;
    }
  }
  bool truncated = ftruncate(fd, shape.length) == 0;
  int error = errno;
  if (close(fd) != 0 || !truncated)
    return ::testing::AssertionFailure() << "ftruncate " << path << ": " << std::strerror(error);
  if (shape.sparse && allocatedBytes(path) >= shape.length)
    return ::testing::AssertionFailure() << path << " takes all its length: holes are not kept";
  return ::testing::AssertionSuccess();
}

// The data extents of a file of length bytes, as SEEK_DATA and SEEK_HOLE report them.
inline std::vector<Region> dataExtents(int fd, off_t length) {
  std::vector<Region> extents;
  for (off_t at = 0; at < length;) {
    off_t data = lseek(fd, at, SEEK_DATA);
    if (data < 0) {
      EXPECT_EQ(errno, ENXIO) << "SEEK_DATA: " << std::strerror(errno);
      break;
    }
    off_t hole = lseek(fd, data, SEEK_HOLE);
    if (hole < 0) {
      ADD_FAILURE() << "SEEK_HOLE: " << std::strerror(errno);
      break;
    }
    extents.push_back({data, hole - data});
    at = hole;
  }
  return extents;
}

// Whether the copy holds exactly the bytes of the source. Outside the data extents of both, both
// read as zeros, so only those extents are read: a file of gigabytes of holes costs little.
inline ::testing::AssertionResult sameFile(const std::string& source, const std::string& copy) {
  int a = open(source.c_str(), O_RDONLY | O_CLOEXEC);
  int b = open(copy.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat sa {}, sb {};
  if (a < 0 || b < 0 || fstat(a, &sa) != 0 || fstat(b, &sb) != 0) {
    int error = errno;
    if (a >= 0) close(a);
    if (b >= 0) close(b);
    return ::testing::AssertionFailure() << "cannot read " << source << " or " << copy << ": "
                                         << std::strerror(error);
  }
  ::testing::AssertionResult result = ::testing::AssertionSuccess();
  if (sa.st_size != sb.st_size) {
    result = ::testing::AssertionFailure() << copy << " has " << sb.st_size << " bytes, "
                                           << source << " " << sa.st_size;
  } else {
    std::vector<Region> extents = dataExtents(a, sa.st_size);
    for (const Region& extent : dataExtents(b, sb.st_size)) extents.push_back(extent);
    std::sort(extents.begin(), extents.end(),
              [](const Region& x, const Region& y) { return x.offset < y.offset; });
    std::vector<char> x(static_cast<size_t>(kMiB)), y(static_cast<size_t>(kMiB));
    off_t done = 0;  // everything before this was compared
    for (const Region& extent : extents) {
      for (off_t at = std::max(done, extent.offset); at < extent.offset + extent.size && result;) {
        size_t size = static_cast<size_t>(std::min<off_t>(extent.offset + extent.size - at, kMiB));
        if (pread(a, x.data(), size, at) != static_cast<ssize_t>(size) ||
            pread(b, y.data(), size, at) != static_cast<ssize_t>(size)) {
          result = ::testing::AssertionFailure() << "short read at " << at;
        } else if (auto differ = std::mismatch(x.begin(), x.begin() + size, y.begin());
                   differ.first != x.begin() + size) {
          result = ::testing::AssertionFailure()
                   << copy << " differs from " << source << " at byte "
                   << at + (differ.first - x.begin());
        }
        at += static_cast<off_t>(size);
        done = at;
      }
    }
  }
  close(a);
  close(b);
  return result;
}

// Whether every extent of the file shares its blocks with another file, as a clone's do.
inline ::testing::AssertionResult sharesEveryExtent(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ::testing::AssertionFailure() << path << ": " << std::strerror(errno);
  constexpr unsigned kBatch = 32;
  // A fiemap header followed by room for its extents, in 8-byte words for its alignment.
  std::vector<uint64_t> words((sizeof(struct fiemap) + kBatch * sizeof(struct fiemap_extent)) / 8);
  auto* map = reinterpret_cast<struct fiemap*>(words.data());
  ::testing::AssertionResult result = ::testing::AssertionSuccess();
  unsigned long long start = 0;
  int count = 0;
  for (bool last = false; !last && result;) {
    std::fill(words.begin(), words.end(), 0);
    map->fm_start = start;
    map->fm_length = FIEMAP_MAX_OFFSET - start;
    map->fm_flags = FIEMAP_FLAG_SYNC;
    map->fm_extent_count = kBatch;
    if (ioctl(fd, FS_IOC_FIEMAP, map) != 0) {
      result = ::testing::AssertionFailure() << "FIEMAP " << path << ": " << std::strerror(errno);
      break;
    }
    last = map->fm_mapped_extents == 0;
    for (unsigned i = 0; i < map->fm_mapped_extents && result; ++i) {
      const struct fiemap_extent& extent = map->fm_extents[i];
      if (!(extent.fe_flags & FIEMAP_EXTENT_SHARED))
        result = ::testing::AssertionFailure() << path << ": the extent at " << extent.fe_logical
                                               << " is not shared";
      last = extent.fe_flags & FIEMAP_EXTENT_LAST;
      start = extent.fe_logical + extent.fe_length;
      ++count;
    }
  }
  close(fd);
  if (result && count == 0) return ::testing::AssertionFailure() << path << " has no extent";
  return result;
}

// The path of an installed system tool, or "" when it is not there.
inline std::string findTool(const std::string& name) {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    std::string path = std::string(dir) + "/" + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

// Runs a tool, its standard output discarded, and returns its exit status (-1 if it did not end
// normally).
inline int runTool(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return -1;
  pid_t pid = -1;
  int spawned = posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (spawned == 0) spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A file system mounted on a new directory at path for the life of the object: a tmpfs, or a
// file system that clones files (XFS, else btrfs) made in an image file beside the directory
// and loop-mounted. Declare it inside the test, so that it is gone before the test's directory
// is removed.
class ScratchMount {
 public:
  enum Kind { kTmpfs, kCloning };

  ScratchMount(const std::string& path, Kind kind) : path_(path) {
    if (mkdir(path.c_str(), 0755) != 0) {
      ADD_FAILURE() << "mkdir " << path << ": " << std::strerror(errno);
      return;
    }
    if (kind == kTmpfs) {
      mounted_ = mount("tmpfs", path.c_str(), "tmpfs", 0, "mode=0755") == 0;
      if (!mounted_) ADD_FAILURE() << "cannot mount a tmpfs: " << std::strerror(errno);
    } else {
      MountCloning();
    }
  }
  ~ScratchMount() {
    if (mounted_ && umount2(path_.c_str(), MNT_DETACH) != 0)
      ADD_FAILURE() << "umount " << path_ << ": " << std::strerror(errno);
  }
  ScratchMount(const ScratchMount&) = delete;
  ScratchMount& operator=(const ScratchMount&) = delete;

  bool Mounted() const { return mounted_; }
  // Why no cloning file system could be made, when none of the tools that make one is
  // installed or the machine has no loop device; empty otherwise.
  const std::string& Missing() const { return missing_; }

 private:
  void MountCloning() {
    std::vector<std::string> make;
    if (std::string xfs = findTool("mkfs.xfs"); !xfs.empty()) {
      make = {xfs, "-q", "-m", "reflink=1"};
    } else if (std::string btrfs = findTool("mkfs.btrfs"); !btrfs.empty()) {
      make = {btrfs, "-q"};
    } else {
      missing_ = "no file system that clones can be made: neither mkfs.xfs (xfsprogs) nor "
                 "mkfs.btrfs (btrfs-progs) is installed";
      return;
    }
    // A container may give root no loop device to mount an image on.
    if (access("/dev/loop-control", F_OK) != 0) {
      missing_ = "no loop device to mount a file system image on: /dev/loop-control is missing";
      return;
    }
    // The smallest XFS there is; the image only takes the blocks written to it.
    std::string image = path_ + ".img";
    make.push_back(image);
    int fd = open(image.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    bool sized = fd >= 0 && ftruncate(fd, 300 * kMiB) == 0;
    if (fd >= 0) close(fd);
    if (!sized) {
      ADD_FAILURE() << "cannot make " << image << ": " << std::strerror(errno);
      return;
    }
    if (runTool(make) != 0) {
      ADD_FAILURE() << make[0] << " failed on " << image;
      return;
    }
    std::string mountTool = findTool("mount");
    mounted_ = !mountTool.empty() && runTool({mountTool, "-o", "loop", image, path_}) == 0;
    if (!mounted_) ADD_FAILURE() << "cannot loop-mount " << image << " on " << path_;
  }

  std::string path_;
  bool mounted_ = false;
  std::string missing_;
};

}  // namespace zelnor::test
