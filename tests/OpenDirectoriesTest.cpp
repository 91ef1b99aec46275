// The directories a run holds open within a budget, driven directly: a chain deeper than the
// budget keeps no more open than it allows, a parked directory opens again as the very directory
// it was and goes on listing where it stopped, and one swapped for another node while parked is
// refused, never followed. Then the copier itself, under a descriptor limit that leaves it a
// budget of three directories, copies a deep and wide tree exactly.
#include "OpenDirectories.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace zelnor {
namespace {

constexpr int kFilesPerLevel = 10;
const char* const kLevels[] = {"a", "b", "c", "d", "e"};

class OpenDirectoriesTest : public test::TemporaryDirectoryTest {
 protected:
  void SetUp() override {
    TemporaryDirectoryTest::SetUp();
    ASSERT_FALSE(HasFatalFailure());
    std::string at = dir_;
    for (const char* level : kLevels) {
      at += std::string("/") + level;
      std::filesystem::create_directory(at);
      for (int i = 0; i < kFilesPerLevel; ++i) std::ofstream(at + "/f" + std::to_string(i)) << i;
    }
  }

  // Holds the test's directory as an operand and the chain a/b/c/d/e below it, each opened
  // through its parent as the walk opens it.
  void HoldChain() {
    root_ = std::make_unique<HeldDirectory>(
        all_, BDirectory(AT_FDCWD, dir_.c_str(), Follow::kNever), nullptr);
    HeldDirectory* parent = root_.get();
    for (const char* level : kLevels) {
      HeldDirectory::Use up(*parent);
      ASSERT_EQ(up.InitCheck(), 0) << level;
      chain_.push_back(std::make_unique<HeldDirectory>(
          all_, BDirectory(up.Fd(), level, Follow::kNever), parent));
      parent = chain_.back().get();
    }
  }

  // The path of the level-th directory of the chain (0: a).
  std::string PathOf(size_t level) const {
    std::string path = dir_;
    for (size_t i = 0; i <= level; ++i) path += std::string("/") + kLevels[i];
    return path;
  }

  // The directories of the chain that have a descriptor open in this process, by level.
  std::set<size_t> OpenLevels() const {
    std::set<size_t> open;
    DIR* fds = opendir("/proc/self/fd");
    if (!fds) {
      ADD_FAILURE() << "cannot list /proc/self/fd";
      return open;
    }
    while (struct ::dirent* entry = readdir(fds)) {
      std::string link = std::string("/proc/self/fd/") + entry->d_name;
      std::error_code error;
      std::string target = std::filesystem::read_symlink(link, error).string();
      for (size_t level = 0; level < chain_.size(); ++level)
        if (!error && target == PathOf(level)) open.insert(level);
    }
    closedir(fds);
    return open;
  }

  // Reads at most count names from where the enumeration of the directory in use is.
  static std::vector<std::string> ReadNames(HeldDirectory::Use& use, int count) {
    std::vector<std::string> names;
    alignas(8) char buffer[4096];
    while (count > 0) {
      int got =
          use.Get().GetNextDirents(reinterpret_cast<zelnor::dirent*>(buffer), sizeof buffer, count);
      EXPECT_GE(got, 0);
      if (got <= 0) break;
      count -= got;
      for (const char* at = buffer; got-- > 0;) {
        const auto* entry = reinterpret_cast<const zelnor::dirent*>(at);
        names.push_back(entry->d_name);
        at += entry->d_reclen;
      }
    }
    return names;
  }

  static ino_t InodeOf(const HeldDirectory::Use& use) {
    struct stat st = {};
    EXPECT_EQ(fstat(use.Fd(), &st), 0);
    return st.st_ino;
  }
  ino_t InodeAt(size_t level) const {
    struct stat st = {};
    EXPECT_EQ(stat(PathOf(level).c_str(), &st), 0);
    return st.st_ino;
  }

  // A budget of two: the operand and one more. Declared before what it holds, so that it
  // outlives them.
  OpenDirectories all_{2};
  std::unique_ptr<HeldDirectory> root_;
  std::vector<std::unique_ptr<HeldDirectory>> chain_;

  void TearDown() override {
    while (!chain_.empty()) chain_.pop_back();  // the deepest first, as the walk lets them go
    root_.reset();
    TemporaryDirectoryTest::TearDown();
  }
};

// Under a budget of two (the operand and one more), holding a chain of five leaves one of them
// open; each use opens its directory again, through its parents opened again for the moment, as
// the very directory it was, and the budget holds again once the use has what it needs.
TEST_F(OpenDirectoriesTest, KeepsNoMoreOpenThanTheBudgetAndReopensWhatItParked) {
  HoldChain();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_LE(OpenLevels().size(), 1u);
  for (size_t level : {size_t{4}, size_t{0}, size_t{2}, size_t{3}, size_t{1}}) {
    SCOPED_TRACE(kLevels[level]);
    HeldDirectory::Use use(*chain_[level]);
    ASSERT_EQ(use.InitCheck(), 0);
    EXPECT_EQ(InodeOf(use), InodeAt(level));
    EXPECT_EQ(OpenLevels(), std::set<size_t>{level}) << "the parents opened again are parked";
  }
  EXPECT_LE(OpenLevels().size(), 1u);
}

// A directory parked in the middle of its listing goes on where it stopped when it is opened
// again: every name is listed once.
TEST_F(OpenDirectoriesTest, AParkedDirectoryGoesOnListingWhereItStopped) {
  HoldChain();
  ASSERT_FALSE(HasFatalFailure());
  std::multiset<std::string> names;
  // Three names a round, and the round that finds the end: a listing that starts again never
  // ends, and shows in the names.
  constexpr int kNames = kFilesPerLevel + 2;  // with "." and ".."
  constexpr int kRounds = (kNames + 2) / 3 + 1;
  for (int round = 0; round < kRounds; ++round) {
    {
      HeldDirectory::Use deepest(*chain_[4]);
      ASSERT_EQ(deepest.InitCheck(), 0);
      std::vector<std::string> got = ReadNames(deepest, 3);
      names.insert(got.begin(), got.end());
      if (got.empty()) break;
    }
    HeldDirectory::Use other(*chain_[round % 4]);  // takes the descriptor e had
    ASSERT_EQ(other.InitCheck(), 0);
    EXPECT_EQ(OpenLevels().count(4), 0u) << "e is parked while another is in use";
  }
  std::multiset<std::string> expected = {".", ".."};
  for (int i = 0; i < kFilesPerLevel; ++i) expected.insert("f" + std::to_string(i));
  EXPECT_EQ(names, expected);
}

struct SwapRow {
  const char* what;
  bool link;  // the new node is a link to the directory itself, under its new name
};

void PrintTo(const SwapRow& row, std::ostream* out) { *out << row.what; }

class ParkedDirectorySwapTest : public OpenDirectoriesTest,
                                public ::testing::WithParamInterface<SwapRow> {};

// A parked directory whose name another node took while it was parked is refused when it is used
// again, and so is every directory below it: nothing is opened through the new node, not even
// a link that leads to the very directory it was.
TEST_P(ParkedDirectorySwapTest, RefusesADirectoryWhoseNameAnotherNodeTookWhileItWasParked) {
  HoldChain();
  ASSERT_FALSE(HasFatalFailure());
  {
    HeldDirectory::Use deepest(*chain_[4]);  // b is parked meanwhile
    ASSERT_EQ(deepest.InitCheck(), 0);
  }
  ASSERT_EQ(OpenLevels().count(1), 0u);
  const std::string b = PathOf(1);
  ASSERT_EQ(rename(b.c_str(), (b + "-old").c_str()), 0);
  if (GetParam().link) {
    ASSERT_EQ(symlink("b-old", b.c_str()), 0);
  } else {
    ASSERT_EQ(mkdir(b.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((b + "/c").c_str(), 0755), 0);
  }
  {
    HeldDirectory::Use use(*chain_[1]);
    if (GetParam().link) {
      EXPECT_NE(use.InitCheck(), 0) << "opened through a link";
    } else {
      EXPECT_EQ(use.InitCheck(), -ESTALE);
    }
    EXPECT_EQ(use.Fd(), -1);
  }
  {
    HeldDirectory::Use below(*chain_[2]);
    EXPECT_NE(below.InitCheck(), 0);
    EXPECT_EQ(below.Fd(), -1);
  }
  // The directory above, whose name nothing took, is still itself.
  HeldDirectory::Use a(*chain_[0]);
  ASSERT_EQ(a.InitCheck(), 0);
  EXPECT_EQ(InodeOf(a), InodeAt(0));
}

INSTANTIATE_TEST_SUITE_P(NewNodes, ParkedDirectorySwapTest,
                         ::testing::Values(SwapRow{"another directory", false},
                                           SwapRow{"a link to it", true}),
                         test::rowWhat<SwapRow>);

class SmallBudgetCopyTest : public test::ZelnorTest {};

// A descriptor limit of 16 leaves the copier one thread and a budget of three directories: a
// tree eight levels deep with a side branch and files at every level arrives whole, as it is,
// with the times of every directory.
TEST_F(SmallBudgetCopyTest, CopiesADeepTreeWithinABudgetOfThreeOpenDirectories) {
  std::vector<std::string> nodes;
  std::vector<std::string> levels = {"src"};
  MakeDir("src");
  for (int i = 0; i < 8; ++i) {
    const std::string& level = levels.back();
    for (int f = 0; f < 5; ++f) {
      nodes.push_back(level + "/f" + std::to_string(f));
      WriteFile(nodes.back(), level + " " + std::to_string(f));
    }
    MakeDir(level + "/side");
    WriteFile(level + "/side/s", "side of " + level);
    SetXattr(level + "/side", "user.level", std::to_string(i));
    nodes.insert(nodes.end(), {level + "/side", level + "/side/s"});
    levels.push_back(level + "/d");
    MakeDir(levels.back(), i % 2 ? 0755 : 0700);
  }
  nodes.insert(nodes.end(), levels.begin(), levels.end());
  // Every node has a creation time of its own, which the copy under -a carries.
  for (const std::string& node : nodes) SetXattr(node, "user.zelnor.crtime", "900000000.000000001");
  for (auto level = levels.rbegin(); level != levels.rend(); ++level) {
    if (*level != levels.back()) SetTimes(*level + "/side", {1500000000, 7}, {1500000000, 9});
    SetTimes(*level, {1600000000, 1}, {1600000000, 3});
  }
  MakeDir("dst");
  const std::string expected = Describe("src");
  test::RunResult result = Run({"-a", "src", "dst"}, {.descriptorLimit = 16});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  std::string copied = Describe("dst/src");
  // Describe names each node by its path: the copy's begin with dst/.
  for (size_t at = 0; (at = copied.find("dst/src", at)) != std::string::npos;) copied.erase(at, 4);
  EXPECT_EQ(copied, expected);
  for (const std::string& level : levels) {
    struct stat copy = Lstat("dst/" + level);
    EXPECT_EQ(copy.st_mtim.tv_sec, 1600000000) << level;
    EXPECT_EQ(copy.st_mtim.tv_nsec, 3) << level;
    if (level != levels.back()) {
      EXPECT_EQ(Lstat("dst/" + level + "/side").st_mtim.tv_nsec, 9) << level;
    }
  }
}

}  // namespace
}  // namespace zelnor
