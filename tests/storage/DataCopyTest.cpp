// copyData on real file systems, once per data path: the in-kernel copy within the test's disk,
// the buffer where the kernel turns copy_file_range away (from a tmpfs to the disk), and clones
// within a file system that shares blocks. Every path copies every shape of DataPaths.h to the
// very same bytes, keeps the holes of a sparse source, shows by the buffer, untouched or
// filled, whether it moved the data itself, and tells the bytes as they move, in bounded pieces.
#include "storage/DataCopy.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "../DataPaths.h"
#include "TestSupport.h"
#include "storage/BFile.h"

namespace zelnor {
namespace {

using test::ScratchMount;
using test::Shape;

constexpr size_t kBufferSize = 1000000;
constexpr char kUntouched = 0x5a;

struct PathCase {
  const char* name;
  std::optional<ScratchMount::Kind> mount;  // where the source lies; none: the test's disk
  bool destinationMounted;                  // else on the test's disk
  bool buffered;                            // the data moves through the buffer
};

void PrintTo(const PathCase& path, std::ostream* out) { *out << path.name; }

class DataCopyTest : public test::TemporaryDirectoryTest {
 protected:
  // Lends the vector and tells whether it was asked for: a copy the kernel makes asks for none.
  class VectorBuffer : public DataBuffer {
   public:
    explicit VectorBuffer(std::vector<char>* bytes) : bytes_(bytes) {}
    std::span<char> Get() override {
      asked = true;
      return *bytes_;
    }
    bool asked = false;

   private:
    std::vector<char>* bytes_;
  };

  // Adds up the bytes it is told of, and keeps the largest piece.
  class Tally : public DataCounter {
   public:
    void Copied(uint64_t bytes) override {
      total += bytes;
      largest = std::max(largest, bytes);
      ++pieces;
    }
    uint64_t total = 0;
    uint64_t pieces = 0;
    uint64_t largest = 0;
  };

  // Copies the file at source to a new file at copy through buffer, as the copier does; *asked
  // tells whether the buffer was asked for, *tally what the copy told of the bytes it moved.
  static DataOutcome Copy(const std::string& source, const std::string& copy,
                          std::vector<char>* buffer, bool* asked = nullptr,
                          Tally* tally = nullptr) {
    BFile from(source.c_str(), B_READ_ONLY);
    BFile to(copy.c_str(), B_CREATE_NEW);
    EXPECT_EQ(from.InitCheck(), 0) << source;
    EXPECT_EQ(to.InitCheck(), 0) << copy;
    std::fill(buffer->begin(), buffer->end(), kUntouched);
    const struct statx* made = to.Statx();
    dev_t device = made ? makedev(made->stx_dev_major, made->stx_dev_minor) : 0;
    VectorBuffer lent(buffer);
    Tally counted;
    DataOutcome outcome = copyData(from, to, device, lent, counted);
    if (asked) *asked = lent.asked;
    if (tally) *tally = counted;
    EXPECT_EQ(to.Close(), 0) << copy;
    return outcome;
  }

  static bool Touched(const std::vector<char>& buffer) {
    return std::any_of(buffer.begin(), buffer.end(), [](char c) { return c != kUntouched; });
  }
};

class DataPathCopyTest : public DataCopyTest, public ::testing::WithParamInterface<PathCase> {};

TEST_P(DataPathCopyTest, CopiesEveryShapeExactlyAndKeepsItsHoles) {
  const PathCase& path = GetParam();
  std::optional<ScratchMount> mount;
  std::string sources = dir_, copies = dir_;
  if (path.mount) {
    REQUIRE_ROOT("mounts a file system");
    mount.emplace(dir_ + "/mount", *path.mount);
    if (!mount->Missing().empty()) GTEST_SKIP() << mount->Missing();
    ASSERT_TRUE(mount->Mounted());
    sources = dir_ + "/mount";
    if (path.destinationMounted) copies = sources;
  }
  std::vector<char> buffer(kBufferSize);
  for (const Shape& shape : test::dataShapes()) {
    SCOPED_TRACE(shape.name);
    std::string source = sources + "/" + shape.name;
    std::string copy = copies + "/" + shape.name + ".copy";
    ASSERT_TRUE(test::writeShape(source, shape));
    bool asked = false;
    Tally tally;
    DataOutcome outcome = Copy(source, copy, &buffer, &asked, &tally);
    EXPECT_EQ(outcome.result, DataResult::kOk);
    EXPECT_EQ(outcome.error, 0);
    EXPECT_TRUE(test::sameFile(source, copy));
    if (shape.sparse) {
      EXPECT_LE(test::allocatedBytes(copy), test::allocatedBytes(source));
    }
    EXPECT_EQ(Touched(buffer), path.buffered && !shape.data.empty());
    if (!path.buffered && !shape.data.empty()) {
      EXPECT_FALSE(asked);
    }
    if (path.mount == ScratchMount::kCloning && !shape.data.empty()) {
      EXPECT_TRUE(test::sharesEveryExtent(copy));
    }
    // A clone counts the whole length at once; the others count what they moved, which for a
    // sparse source is its data, rounded to its file system's blocks, and never a hole.
    uint64_t length = static_cast<uint64_t>(shape.length), data = 0;
    for (const test::Region& region : shape.data) data += static_cast<uint64_t>(region.size);
    if (path.mount == ScratchMount::kCloning || !shape.sparse) {
      EXPECT_EQ(tally.total, length);
    } else {
      EXPECT_GE(tally.total, data);
      EXPECT_LT(tally.total, length);
    }
    if (path.mount != ScratchMount::kCloning) {
      EXPECT_LE(tally.largest, uint64_t{32} << 20) << "pieces too large to show progress";
    }
  }
}

// What copyData finds unsupported it remembers per source device for the life of the process,
// so no case copies from the disk or from the cloning file system to another one.
INSTANTIATE_TEST_SUITE_P(
    Paths, DataPathCopyTest,
    ::testing::Values(PathCase{"InKernel", std::nullopt, false, false},
                      PathCase{"ByBufferFromATmpfs", ScratchMount::kTmpfs, false, true},
                      PathCase{"Cloned", ScratchMount::kCloning, true, false}),
    [](const ::testing::TestParamInfo<PathCase>& info) { return info.param.name; });

// The kernel's copy of a large file goes in pieces, each told as it moves, so that the progress
// of the file shows before it is done.
TEST_F(DataCopyTest, TellsALargeFileInPiecesAsTheKernelCopiesIt) {
  constexpr off_t kSize = 72 * test::kMiB + 1;
  const Shape large = {"large", kSize, {{0, kSize}}, false};
  std::string source = dir_ + "/large", copy = dir_ + "/large.copy";
  ASSERT_TRUE(test::writeShape(source, large));
  std::vector<char> buffer(kBufferSize);
  Tally tally;
  ASSERT_EQ(Copy(source, copy, &buffer, nullptr, &tally).result, DataResult::kOk);
  EXPECT_TRUE(test::sameFile(source, copy));
  EXPECT_EQ(tally.total, static_cast<uint64_t>(kSize));
  if (test::sharesEveryExtent(copy)) GTEST_SKIP() << "the test's disk cloned the file";
  EXPECT_GE(tally.pieces, 3u);
  EXPECT_LE(tally.largest, uint64_t{32} << 20);
}

struct UnsizedCase {
  const char* what;
  const char* path;
  bool sized;  // it reports a size larger than what it holds, and no blocks: it looks sparse
};

void PrintTo(const UnsizedCase& c, std::ostream* out) { *out << c.path; }

class UnsizedSourceTest : public DataCopyTest, public ::testing::WithParamInterface<UnsizedCase> {};

// A file that reports no size, or more than it holds, is copied as far as reads give data, and
// no further.
TEST_P(UnsizedSourceTest, ReadsASourceToTheEndOfItsData) {
  const UnsizedCase& c = GetParam();
  std::ifstream in(c.path, std::ios::binary);
  ASSERT_TRUE(in) << std::strerror(errno);
  std::string expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(expected.empty());
  struct stat st {};
  ASSERT_EQ(stat(c.path, &st), 0);
  ASSERT_EQ(st.st_size > static_cast<off_t>(expected.size()), c.sized) << st.st_size;
  // A buffer far smaller than the data, so that it takes many reads.
  std::vector<char> buffer(7);
  std::string copy = dir_ + "/copy";
  DataOutcome outcome = Copy(c.path, copy, &buffer);
  EXPECT_EQ(outcome.result, DataResult::kOk);
  EXPECT_EQ(outcome.error, 0);
  std::ifstream copied(copy, std::ios::binary);
  std::string got((std::istreambuf_iterator<char>(copied)), std::istreambuf_iterator<char>());
  ASSERT_EQ(got.size(), expected.size());
  EXPECT_EQ(got, expected);
}

INSTANTIATE_TEST_SUITE_P(Sources, UnsizedSourceTest,
                         ::testing::Values(UnsizedCase{"no size", "/proc/version", false},
                                           UnsizedCase{"more size than data",
                                                       "/sys/devices/system/cpu/possible", true}),
                         test::rowWhat<UnsizedCase>);

}  // namespace
}  // namespace zelnor
