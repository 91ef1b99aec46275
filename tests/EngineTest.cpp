// The copy engine driven through the library, without the binary: a run is a value built by the
// caller, and its options and resources (the workers, the names of files kept together) are its
// own. Every case runs pinned to one CPU and on all of them.
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Copy.h"
#include "Messages.h"
#include "Run.h"
#include "TestSupport.h"

namespace zelnor::test {
namespace {

// The calling thread's CPUs for one test: the workers a run starts are counted from them.
class CpuGuard {
 public:
  explicit CpuGuard(bool oneCpu) {
    saved_ = sched_getaffinity(0, sizeof old_, &old_) == 0;
    if (!oneCpu || !saved_) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    int first = 0;
    while (!CPU_ISSET(first, &old_)) ++first;
    CPU_SET(first, &one);
    EXPECT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  }
  ~CpuGuard() {
    if (saved_) (void)sched_setaffinity(0, sizeof old_, &old_);  // the test ends either way
  }

 private:
  cpu_set_t old_;
  bool saved_ = false;
};

class EngineTest : public ZelnorTest, public ::testing::WithParamInterface<bool> {
 protected:
  struct Copied {
    int result;
    std::string out;
  };

  // Copies each source into destination (paths below the test's directory) in one run.
  Copied CopyAll(const Options& options, const std::vector<std::string>& sources,
                 const std::string& destination) {
    CpuGuard cpus(GetParam());
    std::vector<char> dataBuf(kDataBufSize);
    zelnor::Run run(options, dataBuf.data());
    ::testing::internal::CaptureStdout();
    int result = 0;
    for (const std::string& source : sources)
      result |= copy(run, Path(source).c_str(), Path(destination).c_str());
    EXPECT_EQ(flushMessages(), 0);
    return {result, ::testing::internal::GetCapturedStdout()};
  }

  // Describe() of a tree with its own path left out of each line, so two trees compare.
  std::string DescribeBelow(const std::string& relative) const {
    std::istringstream lines(Describe(relative));
    std::string out;
    for (std::string line; std::getline(lines, line);) out += line.substr(relative.size()) + "\n";
    return out;
  }
};

INSTANTIATE_TEST_SUITE_P(Workers, EngineTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "OneCpu" : "AllCpus";
                         });

TEST_P(EngineTest, CopiesATreeAndReportsItInWalkOrder) {
  MakeDir("src");
  for (int d = 0; d < 4; ++d) {
    std::string dir = "src/d" + std::to_string(d);
    MakeDir(dir);
    for (int f = 0; f < 40; ++f)
      WriteFile(dir + "/f" + std::to_string(f), std::string(f * 37 + d, 'a' + f % 26));
    MakeLink("f0", dir + "/link");
  }
  MakeDir("dst");
  Copied copied = CopyAll({.linkAsLink = true, .recursive = true, .verbose = true}, {"src"}, "dst");
  EXPECT_EQ(copied.result, 0);
  std::string expected = "Directory " + Path("dst/src") + " is created\n";
  for (const std::string& dir : WalkOrder("src")) {
    expected += "Directory " + Path("dst/src/" + dir) + " is created\n";
    for (const std::string& name : WalkOrder("src/" + dir)) {
      std::string from = Path("src/" + dir + "/" + name), to = Path("dst/src/" + dir + "/" + name);
      expected += name == "link" ? "Symlink " + to + " -> f0 created\n" : from + " -> " + to + "\n";
    }
  }
  EXPECT_EQ(copied.out, expected);
  EXPECT_EQ(DescribeBelow("dst/src"), DescribeBelow("src"));
}

// The names of one file are kept together within a run: a second run knows nothing of the
// names the first one claimed, though one name of the file stayed outside the first run's tree.
TEST_P(EngineTest, EachRunKeepsItsOwnNamesOfFilesTogether) {
  MakeDir("src");
  WriteFile("src/f", "shared");
  ASSERT_EQ(link(Path("src/f").c_str(), Path("src/g").c_str()), 0);
  ASSERT_EQ(link(Path("src/f").c_str(), Path("outside").c_str()), 0);
  MakeDir("one");
  MakeDir("two");
  Options archive{.linkAsLink = true, .preserve = true, .recursive = true};
  EXPECT_EQ(CopyAll(archive, {"src"}, "one").result, 0);
  EXPECT_EQ(CopyAll(archive, {"src"}, "two").result, 0);
  for (const char* copy : {"one/src", "two/src"}) {
    SCOPED_TRACE(copy);
    std::string root = copy;
    EXPECT_EQ(Lstat(root + "/f").st_ino, Lstat(root + "/g").st_ino);
    EXPECT_EQ(Lstat(root + "/f").st_nlink, 2u);
    EXPECT_EQ(ReadFile(root + "/g"), "shared");
  }
  EXPECT_NE(Lstat("one/src/f").st_ino, Lstat("two/src/f").st_ino);
}

}  // namespace
}  // namespace zelnor::test
