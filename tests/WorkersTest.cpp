// Workers where they pay: a tree copied into a loop-mounted image is copied by workers, though the
// loop device says it rotates, since the image's file lies on a tmpfs, which does not. The loop
// device is made to say so by hand, as one over a file on a disk it takes for rotating would.
// Into XFS two workers for each allocation group, the image made with as many groups as the case
// asks. The workers show as the threads the copy starts under strace.
#include <fcntl.h>
#include <linux/major.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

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

struct ImageCase {
  const char* name;
  const char* mkfs;     // the tool that makes the file system
  const char* package;  // where the tool comes from
  off_t size;           // at least the smallest size the tool makes
};

void PrintTo(const ImageCase& c, std::ostream* out) { *out << c.name; }

class ImageTest : public ZelnorTest {
 protected:
  // The image's loop device goes with its mount: mount sets it up to be released then.
  void TearDown() override {
    if (imageMounted_ && umount2(Path("image").c_str(), 0) != 0) {
      ADD_FAILURE() << "umount image: " << std::strerror(errno);
      (void)umount2(Path("image").c_str(), MNT_DETACH);  // released once no longer busy
    }
    ram_.reset();
    ZelnorTest::TearDown();
  }

  // Makes a file system of size bytes by mkfs, given options, in an image on a tmpfs and mounts
  // it through a loop device on the directory "image".
  void MountImage(const std::string& mkfs, off_t size, std::vector<std::string> options = {}) {
    ram_.emplace(Path("ram"), "tmpfs", "mode=0755");
    ASSERT_TRUE(ram_->Mounted()) << "cannot mount a tmpfs: " << std::strerror(errno);
    std::string image = Path("ram/image");
    int fd = open(image.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << image << ": " << std::strerror(errno);
    bool sized = ftruncate(fd, size) == 0;
    ASSERT_EQ(close(fd), 0);
    ASSERT_TRUE(sized) << image << ": " << std::strerror(errno);
    options.insert(options.begin(), {mkfs, "-q"});
    options.push_back(image);
    ASSERT_EQ(runTool(options), 0) << mkfs << " failed on " << image;
    MakeDir("image");
    std::string mountTool = findTool("mount");
    ASSERT_FALSE(mountTool.empty()) << "mount is not installed";
    ASSERT_EQ(runTool({mountTool, "-o", "loop", image, Path("image")}), 0)
        << "cannot loop-mount " << image;
    imageMounted_ = true;
  }

  // Makes the loop device under "image" say that it rotates.
  void SayItRotates() {
    dev_t loop = Lstat("image").st_dev;
    ASSERT_EQ(major(loop), static_cast<unsigned>(LOOP_MAJOR));
    std::string flag = "/sys/dev/block/" + std::to_string(major(loop)) + ":" +
                       std::to_string(minor(loop)) + "/queue/rotational";
    std::ofstream(flag) << "1\n";
    std::ifstream in(flag);
    std::string word;
    ASSERT_TRUE(std::getline(in, word)) << flag;
    ASSERT_EQ(word, "1") << flag;
  }

  // Three hundred files in ten directories.
  void WriteTree() {
    MakeDir("src");
    for (int d = 0; d < 10; ++d) {
      std::string dir = "src/d" + std::to_string(d);
      MakeDir(dir);
      for (int f = 0; f < 30; ++f)
        WriteFile(dir + "/f" + std::to_string(f), std::string(100 * f + d, 'a' + f % 26));
    }
  }

  // Describe() of a tree with its own path left out of each line, so two copies compare.
  std::string DescribeBelow(const std::string& relative) const {
    std::istringstream lines(Describe(relative));
    std::string out;
    for (std::string line; std::getline(lines, line);) out += line.substr(relative.size()) + "\n";
    return out;
  }

  // The threads a copy of "src" into "image" starts, as strace sees them; the copy must succeed.
  // -1, a failure, without strace: no count of workers could pass then.
  int ThreadsOfACopy() {
    std::string strace = findTool("strace");
    if (strace.empty()) {
      ADD_FAILURE() << "strace is not installed";
      return -1;
    }
    NoLeakCheck noLeakCheck;
    std::string trace = Path("trace");
    RunResult result = runProgram(strace,
                                  {"-f", "-qq", "-o", trace, "-e", "trace=clone,clone3",
                                   zelnorBinary(), "-r", "src", "image"},
                                  {.cwd = dir_});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(DescribeBelow("image/src"), DescribeBelow("src"));
    std::ifstream in(trace);
    int threads = 0;
    for (std::string line; std::getline(in, line);)
      threads += line.find("CLONE_THREAD") != std::string::npos;
    return threads;
  }

  std::optional<ScopedMount> ram_;
  bool imageMounted_ = false;
};

class WorkersOnImageTest : public ImageTest, public ::testing::WithParamInterface<ImageCase> {};

int cpusAvailable() {
  cpu_set_t set;
  return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

TEST_P(WorkersOnImageTest, CopiesATreeOnWorkersThoughTheLoopDeviceSaysItRotates) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting an image needs root";
  if (cpusAvailable() < 2) GTEST_SKIP() << "with one CPU the copy makes no workers";
  std::string mkfs = findTool(GetParam().mkfs);
  if (mkfs.empty())
    GTEST_SKIP() << GetParam().mkfs << " (" << GetParam().package << ") is not installed";
  ASSERT_NO_FATAL_FAILURE(MountImage(mkfs, GetParam().size));
  ASSERT_NO_FATAL_FAILURE(SayItRotates());
  ASSERT_NO_FATAL_FAILURE(WriteTree());
  EXPECT_GE(ThreadsOfACopy(), 2) << "the copy ran without workers";
}

INSTANTIATE_TEST_SUITE_P(FileSystems, WorkersOnImageTest,
                         ::testing::Values(ImageCase{"Ext4", "mkfs.ext4", "e2fsprogs", 64 * kMiB},
                                           ImageCase{"Xfs", "mkfs.xfs", "xfsprogs", 300 * kMiB}),
                         [](const ::testing::TestParamInfo<ImageCase>& info) {
                           return info.param.name;
                         });

struct GroupsCase {
  const char* name;
  int groups;
};

void PrintTo(const GroupsCase& c, std::ostream* out) { *out << c.name; }

class WorkersPerGroupTest : public ImageTest, public ::testing::WithParamInterface<GroupsCase> {};

TEST_P(WorkersPerGroupTest, CopiesIntoXfsOnTwoWorkersForEachAllocationGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting an image needs root";
  int expected = std::min(cpusAvailable(), 2 * GetParam().groups);
  if (expected < 2) GTEST_SKIP() << "with one CPU the copy makes no workers";
  std::string mkfs = findTool("mkfs.xfs");
  if (mkfs.empty()) GTEST_SKIP() << "mkfs.xfs (xfsprogs) is not installed";
  ASSERT_NO_FATAL_FAILURE(
      MountImage(mkfs, 300 * kMiB, {"-d", "agcount=" + std::to_string(GetParam().groups)}));
  ASSERT_NO_FATAL_FAILURE(WriteTree());
  EXPECT_EQ(ThreadsOfACopy(), expected);
}

INSTANTIATE_TEST_SUITE_P(Groups, WorkersPerGroupTest,
                         ::testing::Values(GroupsCase{"Two", 2}, GroupsCase{"Three", 3}),
                         [](const ::testing::TestParamInfo<GroupsCase>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace zelnor::test
