// A source that changes while its data is copied: the copier is stopped after each step of its
// data (an in-kernel copy, a write of the buffer) and the test changes the source there. A file
// that then stays quiet is copied once more, exactly as it ends; one that changes on both tries
// is reported and not copied, and the old destination stays byte for byte. Nothing the copier
// itself does to the source (reading, locking, cloning it) counts as a change. A writer that
// rewrites the source over and over while it is copied again and again never gets a torn copy
// placed.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "DataPaths.h"
#include "faultinject/FaultFixture.h"

namespace zelnor::test {
namespace {

constexpr off_t kSize = 64 * kMiB;
constexpr const char* kChanged = "Zelnor: src changed while being copied\n";

// The routes of the data, each stopped after every step so that the test can act there.
#define NO_CLONE "?ficlone:1+:EOPNOTSUPP,"
constexpr const char* kInKernel = NO_CLONE "copy_file_range:1+:stop-after";
constexpr const char* kByBuffer = NO_CLONE "copy_file_range:1+:EXDEV,write:1+:stop-after";
constexpr const char* kNamedInKernel =
    NO_CLONE "tmpfile:1+:EOPNOTSUPP,copy_file_range:1+:stop-after";

enum class Source { kFull, kSparse };  // 64 MiB of data, or 4 MiB of it in four extents
enum class Change { kNone, kTruncate, kGrow, kRewrite, kEmpty };
enum class Times { kOnce, kEveryStop };

struct ChangeCase {
  const char* name;
  const char* faults;
  Source source;
  Change change;  // the first change; any later one writes a byte
  Times times;
};

const Shape kSparseShape = {
    "sparse", kSize, {{0, kMiB}, {16 * kMiB, kMiB}, {32 * kMiB, kMiB}, {48 * kMiB, kMiB}}, true};
const Shape kFullShape = {"full", kSize, {{0, kSize}}, false};

class ChangingSourceTest : public FaultFixture, public ::testing::WithParamInterface<ChangeCase> {
 protected:
  // Changes the source as the generation-th change does.
  void ChangeSource(const std::string& path, Change change, int generation) {
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
    bool done = true;
    char byte = static_cast<char>('a' + generation);
    std::vector<char> data;
    switch (generation == 1 ? change : Change::kNone) {
      case Change::kTruncate:
        done = ftruncate(fd, kMiB) == 0;
        break;
      case Change::kGrow:
        data.assign(static_cast<size_t>(kMiB), 'g');
        done = pwrite(fd, data.data(), data.size(), kSize) == kMiB;
        break;
      case Change::kRewrite:
        data.assign(static_cast<size_t>(kMiB), 'r');
        for (off_t at = 0; at < kSize && done; at += kMiB)
          done = pwrite(fd, data.data(), data.size(), at) == kMiB;
        break;
      case Change::kEmpty:
        done = ftruncate(fd, 0) == 0 && ftruncate(fd, kSize) == 0;
        break;
      case Change::kNone:
        done = pwrite(fd, &byte, 1, generation) == 1;
        break;
    }
    int error = errno;
    close(fd);
    EXPECT_TRUE(done) << "changing " << path << ": " << std::strerror(error);
  }

  // Runs the copier to its end, continuing it at every stop after changing the source as the
  // case says; the exit status, or -1.
  int CopyWhileChanging(const ChangeCase& c, const std::vector<std::string>& args,
                        const std::string& output) {
    pid_t pid = Start(args, Path("here"), c.faults, 0, {}, output);
    EXPECT_GT(pid, 0);
    if (pid <= 0) return -1;
    int changes = 0;
    for (int stops = 0; stops < 1000; ++stops) {
      int status = Wait(pid);
      if (!WIFSTOPPED(status)) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      if (c.change != Change::kNone && (c.times == Times::kEveryStop || changes == 0))
        ChangeSource(Path("here/src"), c.change, ++changes);
      EXPECT_EQ(kill(pid, SIGCONT), 0);
    }
    ADD_FAILURE() << "the copy stopped a thousand times";
    (void)kill(pid, SIGKILL);
    (void)Wait(pid);
    return -1;
  }
};

TEST_P(ChangingSourceTest, CopiesTheFileAsItEndsOrNotAtAll) {
  const ChangeCase& c = GetParam();
  MakeDir("here");
  ASSERT_TRUE(
      writeShape(Path("here/src"), c.source == Source::kSparse ? kSparseShape : kFullShape));
  // The source was last read long ago, so that the copy's own reading moves its access time.
  const struct timespec accessed = {1000000000, 5}, modified = {1600000000, 7};
  SetTimes("here/src", accessed, modified);
  WriteFile("old", "the old destination\n");
  WriteFile("here/dst", "the old destination\n");

  int status = CopyWhileChanging(c, {"--progress", "-p", "src", "dst"}, Path("output"));
  std::string out = ReadFile("output.out");
  std::string err = ReadFile("output.err");

  EXPECT_EQ(List("here"), (std::vector<std::string>{"dst", "src"})) << "no temporary is left";
  if (c.times == Times::kEveryStop) {
    EXPECT_EQ(status, 1);
    EXPECT_EQ(out, kChanged);
    EXPECT_TRUE(sameFile(Path("old"), Path("here/dst")));
    EXPECT_NE(err.find("zelnor: 1 file, 64.0 MiB in "), std::string::npos) << err;
    EXPECT_NE(err.find(", 1 failed\n"), std::string::npos) << err;
    return;
  }
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "");
  // The copy's times are those of the data it holds; its access time is the one the source had
  // before the copy read it. Looked at before reading the copy moves it.
  struct stat source = Lstat("here/src"), copy = Lstat("here/dst");
  EXPECT_TRUE(sameFile(Path("here/src"), Path("here/dst")));
  EXPECT_EQ(copy.st_mtim.tv_sec, source.st_mtim.tv_sec);
  EXPECT_EQ(copy.st_mtim.tv_nsec, source.st_mtim.tv_nsec);
  EXPECT_EQ(copy.st_atim.tv_sec, accessed.tv_sec);
  EXPECT_EQ(copy.st_atim.tv_nsec, accessed.tv_nsec);
  if (c.source == Source::kSparse) {
    EXPECT_LT(allocatedBytes(Path("here/dst")), 8 * kMiB);
  }
  // A file copied twice still counts its bytes once.
  if (c.change != Change::kTruncate && c.change != Change::kGrow) {
    EXPECT_NE(err.find("zelnor: 1 file, 64.0 MiB in "), std::string::npos) << err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Changes, ChangingSourceTest,
    ::testing::Values(
        ChangeCase{"Quiet", kInKernel, Source::kFull, Change::kNone, Times::kOnce},
        ChangeCase{"InKernelTruncatedTo1MiB", kInKernel, Source::kFull, Change::kTruncate,
                   Times::kOnce},
        ChangeCase{"InKernelGrown", kInKernel, Source::kFull, Change::kGrow, Times::kOnce},
        ChangeCase{"InKernelRewrittenInPlace", kInKernel, Source::kFull, Change::kRewrite,
                   Times::kOnce},
        ChangeCase{"ByBufferTruncatedTo1MiB", kByBuffer, Source::kFull, Change::kTruncate,
                   Times::kOnce},
        ChangeCase{"ByBufferGrown", kByBuffer, Source::kFull, Change::kGrow, Times::kOnce},
        ChangeCase{"SparseEmptied", kInKernel, Source::kSparse, Change::kEmpty, Times::kOnce},
        ChangeCase{"InKernelChangedOnBothTries", kInKernel, Source::kFull, Change::kRewrite,
                   Times::kEveryStop},
        ChangeCase{"ByBufferChangedOnBothTries", kByBuffer, Source::kFull, Change::kTruncate,
                   Times::kEveryStop},
        ChangeCase{"SparseChangedOnBothTries", kInKernel, Source::kSparse, Change::kTruncate,
                   Times::kEveryStop},
        ChangeCase{"NamedTemporaryChangedOnBothTries", kNamedInKernel, Source::kFull, Change::kGrow,
                   Times::kEveryStop}),
    [](const ::testing::TestParamInfo<ChangeCase>& info) { return info.param.name; });

using ChangingAttributesTest = FaultFixture;

// A copy staged under a temporary name has its source's xattrs listed before its data (whether
// the source has an ACL decides the bits it is made with): an attribute the source gets while
// the data is copied has the data copied again, and the copy has the attribute as well.
TEST_F(ChangingAttributesTest, ANamedCopyHasTheAttributeItsSourceGotMeanwhile) {
  MakeDir("src");
  MakeDir("dst");
  WriteFile("src/f", "data\n");
  ASSERT_EQ(chmod(Path("src/f").c_str(), 0644), 0);
  pid_t pid = Start({"-r", "src", "dst"}, dir_,
                    NO_CLONE "tmpfile:1+:EOPNOTSUPP,copy_file_range:1:stop-after");
  ASSERT_GT(pid, 0);
  int status = Wait(pid);
  ASSERT_TRUE(WIFSTOPPED(status)) << "status " << status;
  const char* added = "user.added";
  int given = setxattr(Path("src/f").c_str(), added, "given", 5, 0);
  int error = errno;
  ASSERT_EQ(kill(pid, SIGCONT), 0);
  status = Wait(pid);
  if (given != 0 && error == EOPNOTSUPP) GTEST_SKIP() << "no user xattrs where the tests run";
  ASSERT_EQ(given, 0) << std::strerror(error);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ReadFile("dst/src/f"), "data\n");
  char value[8];
  EXPECT_EQ(getxattr(Path("dst/src/f").c_str(), added, value, sizeof value), 5)
      << std::strerror(errno);
}

struct CloneCase {
  const char* name;
  const char* faults;  // whatever a second copy of the data would use fails
};

class CloneIsNoChangeTest : public FaultFixture, public ::testing::WithParamInterface<CloneCase> {};

// A clone, or an in-kernel copy that shares blocks, leaves the source's size and times as they
// were, so the copy is made once and placed.
TEST_P(CloneIsNoChangeTest, CopiesOnce) {
  REQUIRE_ROOT("mounts a file system that clones");
  ScratchMount mount(Path("clones"), ScratchMount::kCloning);
  if (!mount.Missing().empty()) GTEST_SKIP() << mount.Missing();
  ASSERT_TRUE(mount.Mounted());
  ASSERT_TRUE(writeShape(Path("clones/src"), kFullShape));
  struct statx before {
  }, after{};
  ASSERT_EQ(statx(AT_FDCWD, Path("clones/src").c_str(), 0, STATX_BASIC_STATS, &before), 0);
  RunResult result = Run({"-p", "clones/src", "clones/dst"}, Faults(GetParam().faults));
  ASSERT_EQ(statx(AT_FDCWD, Path("clones/src").c_str(), 0, STATX_BASIC_STATS, &after), 0);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(sameFile(Path("clones/src"), Path("clones/dst")));
  EXPECT_TRUE(sharesEveryExtent(Path("clones/dst")));
  EXPECT_EQ(after.stx_size, before.stx_size);
  EXPECT_EQ(after.stx_mtime.tv_sec, before.stx_mtime.tv_sec);
  EXPECT_EQ(after.stx_mtime.tv_nsec, before.stx_mtime.tv_nsec);
  EXPECT_EQ(after.stx_ctime.tv_sec, before.stx_ctime.tv_sec);
  EXPECT_EQ(after.stx_ctime.tv_nsec, before.stx_ctime.tv_nsec);
}

INSTANTIATE_TEST_SUITE_P(
    Clones, CloneIsNoChangeTest,
    ::testing::Values(CloneCase{"Cloned", "?ficlone:2+:EIO,?copy_file_range:1+:EIO"},
                      CloneCase{"SharedByTheInKernelCopy", "?ficlone:1+:EOPNOTSUPP"}),
    [](const ::testing::TestParamInfo<CloneCase>& info) { return info.param.name; });

// Whether the copy is the start of the data, as the source was at some moment while a writer
// wrote it from its start.
::testing::AssertionResult startOf(const std::string& copy, const std::string& data) {
  if (copy.size() <= data.size() && data.compare(0, copy.size(), copy) == 0)
    return ::testing::AssertionSuccess();
  auto differ = std::mismatch(copy.begin(), copy.end(), data.begin(), data.end());
  return ::testing::AssertionFailure()
         << "a copy of " << copy.size() << " bytes differs from " << data.size() << " bytes of '"
         << data[0] << "' from byte " << (differ.first - copy.begin());
}

using ChangingSourceStressTest = FaultFixture;

TEST_F(ChangingSourceStressTest, EveryCopyPlacedIsTheFileAtOneMoment) {
  const std::string first(8 * kMiB, 'a'), second(5 * kMiB, 'b');
  WriteFile("src", first);
  std::atomic<bool> stop{false};
  // Empties the source and writes the other content a mebibyte at a time, over and over.
  std::thread writer([&] {
    int fd = open(Path("src").c_str(), O_WRONLY | O_CLOEXEC);
    bool written = fd >= 0;
    for (int round = 0; written && !stop.load(); ++round) {
      const std::string& data = round % 2 == 0 ? second : first;
      written = ftruncate(fd, 0) == 0;
      for (size_t at = 0; written && at < data.size(); at += static_cast<size_t>(kMiB))
        written =
            pwrite(fd, data.data() + at, static_cast<size_t>(kMiB), static_cast<off_t>(at)) == kMiB;
    }
    EXPECT_TRUE(written) << "the writer: " << std::strerror(errno);
    if (fd >= 0) close(fd);
  });
  std::optional<std::string> kept;  // what the destination holds, if anything
  int placed = 0;
  for (int run = 0; run < 100; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    RunResult result = Run({"src", "dst"});
    if (result.status == 0) {
      EXPECT_EQ(result.out, "");
      kept = ReadFile("dst");
      EXPECT_TRUE(startOf(*kept, kept->empty() || (*kept)[0] == 'a' ? first : second));
      ++placed;
    } else {
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(result.out, kChanged);
      EXPECT_TRUE(kept ? ReadFile("dst") == *kept : !Exists("dst"));
    }
    EXPECT_EQ(List(".").size(), Exists("dst") ? 2u : 1u) << "no temporary is left";
  }
  stop.store(true);
  writer.join();
  RecordProperty("placed", placed);
}

}  // namespace
}  // namespace zelnor::test
