// The data paths through the real binary. A tree of every shape of DataPaths.h is copied in the
// kernel within the disk, through the buffer from the disk onto a tmpfs, and as clones within a
// file system that shares blocks; each copy holds the very bytes of its source and no more
// blocks. Then, under strace, a method the file system turns away is tried once per run, not
// once per file, and the copy goes on through the buffer from where the kernel stopped.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "DataPaths.h"
#include "TestSupport.h"

namespace zelnor::test {
namespace {

class DataPathTest : public ZelnorTest {
 protected:
  // Writes the shapes of the given names (all when none is named) into a new directory.
  void WriteShapes(const std::string& dir, const std::vector<std::string>& names = {}) {
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0) << dir << ": " << std::strerror(errno);
    for (const Shape& shape : dataShapes()) {
      if (!names.empty() && std::find(names.begin(), names.end(), shape.name) == names.end())
        continue;
      ASSERT_TRUE(writeShape(dir + "/" + shape.name, shape));
      written_.push_back(&shape);
    }
  }

  // Every shape written is in the copy with its bytes, its holes and, when cloned, its blocks
  // shared with the source.
  void ExpectCopied(const std::string& sources, const std::string& copies, bool cloned) {
    for (const Shape* shape : written_) {
      SCOPED_TRACE(shape->name);
      std::string source = sources + "/" + shape->name, copy = copies + "/" + shape->name;
      EXPECT_TRUE(sameFile(source, copy));
      if (shape->sparse) {
        EXPECT_LE(allocatedBytes(copy), allocatedBytes(source));
      }
      if (cloned && !shape->data.empty()) {
        EXPECT_TRUE(sharesEveryExtent(copy));
      }
    }
  }

  std::vector<const Shape*> written_;
};

struct PathCase {
  const char* name;
  std::optional<ScratchMount::Kind> mount;  // none: everything on the test's disk
  bool sourceMounted;                       // else the source is on the test's disk
};

void PrintTo(const PathCase& path, std::ostream* out) { *out << path.name; }

class DataPathEveryShapeTest : public DataPathTest,
                               public ::testing::WithParamInterface<PathCase> {};

TEST_P(DataPathEveryShapeTest, CopiesEveryShapeExactly) {
  const PathCase& path = GetParam();
  std::optional<ScratchMount> mount;
  std::string sources = Path("src"), copies = Path("copy");
  if (path.mount) {
    REQUIRE_ROOT("mounts a file system");
    mount.emplace(Path("mount"), *path.mount);
    if (!mount->Missing().empty()) GTEST_SKIP() << mount->Missing();
    ASSERT_TRUE(mount->Mounted());
    copies = Path("mount/copy");
    if (path.sourceMounted) sources = Path("mount/src");
  }
  ASSERT_NO_FATAL_FAILURE(WriteShapes(sources));
  MakeDir(copies);
  RunResult result = Run({"-r", sources, copies});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  ExpectCopied(sources, copies + "/src", path.mount == ScratchMount::kCloning);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, DataPathEveryShapeTest,
    ::testing::Values(PathCase{"InKernel", std::nullopt, false},
                      PathCase{"ByBufferOntoATmpfs", ScratchMount::kTmpfs, false},
                      PathCase{"Cloned", ScratchMount::kCloning, true}),
    [](const ::testing::TestParamInfo<PathCase>& info) { return info.param.name; });

// How often a traced run made a call: the lines of the trace that start it.
int callsIn(const std::string& trace, const std::string& start) {
  std::istringstream lines(trace);
  int count = 0;
  for (std::string line; std::getline(lines, line);) count += line.find(start) != std::string::npos;
  return count;
}

struct TurnedAwayCase {
  const char* what;
  bool sourceOnTmpfs;              // else on the test's disk, as the copy is
  const char* inject;              // a failure strace makes, or nullptr
  std::vector<std::string> names;  // the shapes copied; none: all
  int copyFileRanges;
};

void PrintTo(const TurnedAwayCase& c, std::ostream* out) { *out << c.what; }

class TurnedAwayMethodTest : public DataPathTest,
                             public ::testing::WithParamInterface<TurnedAwayCase> {};

TEST_P(TurnedAwayMethodTest, TriesWhatTheFileSystemTurnsAwayOnceAndGoesOnWhereItStopped) {
  REQUIRE_ROOT("mounts a tmpfs");
  std::string strace = findTool("strace");
  if (strace.empty()) GTEST_SKIP() << "strace is not installed";
  NoLeakCheck noLeakCheck;
  const TurnedAwayCase& c = GetParam();
  const std::string here = dir_;
  std::optional<ScratchMount> tmpfs;
  std::string sources = here + "/src";
  if (c.sourceOnTmpfs) {
    tmpfs.emplace(here + "/tmpfs", ScratchMount::kTmpfs);
    ASSERT_TRUE(tmpfs->Mounted());
    sources = here + "/tmpfs/src";
  }
  ASSERT_NO_FATAL_FAILURE(WriteShapes(sources, c.names));
  MakeDir(here + "/copy");
  std::string trace = here + "/trace";
  // Whatever the disk is, it clones nothing here.
  std::vector<std::string> args = {"-f",
                                   "-o",
                                   trace,
                                   "-e",
                                   "trace=copy_file_range,ioctl",
                                   "-e",
                                   "inject=ioctl:error=EOPNOTSUPP"};
  if (c.inject) args.insert(args.end(), {"-e", c.inject});
  args.insert(args.end(), {zelnorBinary(), "-r", sources, here + "/copy"});
  // One worker, so that no second file starts before the first failure is known.
  RunResult result = runProgram(strace, args, {.cwd = here, .oneCpu = true});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  ExpectCopied(sources, here + "/copy/src", false);
  std::ifstream in(trace);
  std::string calls((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(callsIn(calls, "copy_file_range("), c.copyFileRanges) << calls;
  EXPECT_EQ(callsIn(calls, "FICLONE"), 1) << calls;
}

INSTANTIATE_TEST_SUITE_P(Copies, TurnedAwayMethodTest,
                         ::testing::Values(
                             // The kernel refuses an in-kernel copy between two file systems.
                             TurnedAwayCase{
                                 "a tree from a tmpfs onto the disk", true, nullptr, {}, 1},
                             // The first extent is copied in the kernel, the rest through the
                             // buffer, each at its offset.
                             TurnedAwayCase{"a sparse file whose second extent the kernel refuses",
                                            false,
                                            "inject=copy_file_range:error=EINVAL:when=2",
                                            {"beyond-4-GiB"},
                                            2}),
                         rowWhat<TurnedAwayCase>);

}  // namespace
}  // namespace zelnor::test
