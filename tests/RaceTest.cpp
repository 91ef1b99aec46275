// Races and other users: a tree being removed or merged into while one of its directories is
// swapped for a link to the outside, and an ordinary user copying into a directory everybody can
// write to.
// Nothing outside the destination is ever written, removed or followed.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "faultinject/FaultFixture.h"

namespace zelnor::test {
namespace {

class RaceTest : public FaultFixture {
 protected:
  // Swaps each directory with its link in turn, a bounded number of times, while the zelnor
  // process pid runs; its wait status. swapped counts the swaps that happened.
  static int SwapWhileRunning(pid_t pid, const std::vector<std::string>& directories,
                              const std::vector<std::string>& links, std::atomic<int>* swapped) {
    constexpr int kSwaps = 200000;  // a bound; a copy ends long before
    std::atomic<bool> done{false};
    std::thread swapper([&] {
      for (int i = 0; i < kSwaps && !done.load(); ++i) {
        size_t d = static_cast<size_t>(i) % directories.size();
        if (renameat2(AT_FDCWD, directories[d].c_str(), AT_FDCWD, links[d].c_str(),
                      RENAME_EXCHANGE) == 0)
          ++*swapped;
      }
    });
    int status = Wait(pid);
    done.store(true);
    swapper.join();
    return status;
  }
};

TEST_F(RaceTest, RemovingATreeNeverFollowsADirectorySwappedForALink) {
  constexpr int kAttempts = 40;
  constexpr int kDirectories = 16;
  MakeDir("outside");
  MakeDir("outside/inner");
  for (int i = 0; i < 20; ++i) {
    WriteFile("outside/keep-" + std::to_string(i), "keep");
    WriteFile("outside/inner/keep-" + std::to_string(i), "keep");
  }
  const std::string outside = Describe("outside");
  WriteFile("file", "the new file");
  MakeDir("links");
  std::atomic<int> swapped{0};
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // dst/file is a tree that the file replaces. Each of its directories trades places with a
    // link to the outside, again and again, while the tree is removed.
    MakeDir("dst");
    MakeDir("dst/file");
    std::vector<std::string> directories, links;
    for (int d = 0; d < kDirectories; ++d) {
      directories.push_back(Path("dst/file/dir-" + std::to_string(d)));
      links.push_back(Path("links/link-" + std::to_string(d)));
      MakeDir(directories.back());
      // The names of the outside's files: a removal led outside would find them there.
      for (int i = 0; i < 20; ++i)
        WriteFile(directories.back() + "/keep-" + std::to_string(i), "x");
      MakeLink(Path("outside"), links.back());
    }
    // Started before the thread, so that the fork never copies a lock the thread holds.
    pid_t pid = Start({"file", "dst"}, dir_);
    ASSERT_GT(pid, 0);
    int status = SwapWhileRunning(pid, directories, links, &swapped);
    // The file is in place, or the removal failed on what changed under it.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) <= 1) << "status " << status;
    ASSERT_EQ(Describe("outside"), outside) << "attempt " << attempt;
    std::error_code ignored;
    std::filesystem::remove_all(Path("dst"), ignored);
    std::filesystem::remove_all(Path("links"), ignored);
    MakeDir("links");
  }
  EXPECT_GT(swapped.load(), 0) << "the race never ran";
  EXPECT_EQ(ReadFile("file"), "the new file");
}

TEST_F(RaceTest, RemovingATreeNeverFollowsALinkSwappedInAsItsDirectoryIsEntered) {
  // The moment a thread hits only by luck, held still: the removal has just found that sub is a
  // directory (unlinking it failed) when sub becomes a link to the outside.
  MakeDir("outside");
  MakeDir("dst");
  MakeDir("dst/file");
  MakeDir("dst/file/sub");
  for (int i = 0; i < 5; ++i) {
    WriteFile("outside/keep-" + std::to_string(i), "keep");
    WriteFile("dst/file/sub/keep-" + std::to_string(i), "x");
  }
  const std::string outside = Describe("outside");
  MakeLink(Path("outside"), "link");
  WriteFile("file", "the new file");
  pid_t pid = Start({"file", "dst"}, dir_, "unlink:1:stop-after");
  ASSERT_GT(pid, 0);
  int status = Wait(pid);
  ASSERT_TRUE(WIFSTOPPED(status)) << "status " << status;
  ASSERT_EQ(renameat2(AT_FDCWD, Path("dst/file/sub").c_str(), AT_FDCWD, Path("link").c_str(),
                      RENAME_EXCHANGE),
            0);
  ASSERT_EQ(kill(pid, SIGCONT), 0);
  status = Wait(pid);
  EXPECT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(Describe("outside"), outside);
}

struct ParkedSwapCase {
  const char* name;
  const char* swapped;   // the directory swapped while the copier has it closed
  bool forLink;          // for a link to the outside, else for another directory
  const char* followed;  // what a walk led outside would copy, if anything
};

void PrintTo(const ParkedSwapCase& c, std::ostream* out) { *out << c.name; }

class ParkedSwapTest : public RaceTest, public ::testing::WithParamInterface<ParkedSwapCase> {};

// A tree deeper than the descriptors the copier may hold: at level 150 of 300 the copier is
// stopped, and a directory near the top, which it has closed meanwhile, is swapped. When it needs
// that directory again it refuses what now stands at its name: the outside is neither written
// nor read, and the run fails.
TEST_P(ParkedSwapTest, ADirectorySwappedWhileClosedIsRefusedNeverFollowed) {
  const ParkedSwapCase& c = GetParam();
  MakeDir("outside", 0700);
  WriteFile("outside/secret", "secret");
  MakeDir("outside/d", 0700);
  const struct timespec old = {1000000000, 0};
  SetTimes("outside/d", old, old);
  SetTimes("outside", old, old);
  std::string level = "src";
  MakeDir(level);
  for (int i = 0; i < 300; ++i) {
    WriteFile(level + "/f", "f");
    level += "/d";
    MakeDir(level);
  }
  MakeDir("dst");
  const std::string outside = Describe("outside");
  pid_t pid = Start({"-a", "src", "dst"}, dir_, "mkdir:150:stop", 64, {}, Path("run"));
  ASSERT_GT(pid, 0);
  int status = Wait(pid);
  ASSERT_TRUE(WIFSTOPPED(status)) << "status " << status;
  ASSERT_EQ(rename(Path(c.swapped).c_str(), Path("moved").c_str()), 0);
  if (c.forLink) {
    MakeLink(Path("outside"), c.swapped);
  } else {
    MakeDir(c.swapped, 0700);
    SetTimes(c.swapped, old, old);
  }
  ASSERT_EQ(kill(pid, SIGCONT), 0);
  status = Wait(pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;
  EXPECT_EQ(Describe("outside"), outside);
  for (const char* dir : {"outside", "outside/d"}) {
    struct stat st = Lstat(dir);
    EXPECT_EQ(st.st_mtim.tv_sec, old.tv_sec) << dir;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << dir;
  }
  if (!c.forLink) {
    EXPECT_TRUE(List(c.swapped).empty());
    EXPECT_EQ(Lstat(c.swapped).st_mtim.tv_sec, old.tv_sec);
    EXPECT_EQ(Lstat(c.swapped).st_mode & 07777, 0700u);
  }
  if (c.followed) {
    EXPECT_FALSE(Exists(c.followed));
  }
  // A source directory refused gives the reason the system gave when it was opened again.
  if (std::string(c.swapped).starts_with("src/")) {
    EXPECT_NE(ReadFile("run.out").find("Zelnor: directory src/d/"), std::string::npos);
    EXPECT_NE(ReadFile("run.err").find("zelnor: src/d/"), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Swaps, ParkedSwapTest,
    ::testing::Values(ParkedSwapCase{"destination for a link", "dst/src/d", true, nullptr},
                      ParkedSwapCase{"destination for another directory", "dst/src/d", false,
                                     nullptr},
                      ParkedSwapCase{"source for a link", "src/d", true, "dst/src/d/secret"}),
    [](const ::testing::TestParamInfo<ParkedSwapCase>& info) { return rowName(info.param.name); });

// Pins the calling thread to its first CPU for its life, and so a process forked meanwhile.
class PinnedToOneCpu {
 public:
  PinnedToOneCpu() {
    pinned_ = sched_getaffinity(0, sizeof old_, &old_) == 0;
    cpu_set_t one;
    CPU_ZERO(&one);
    int first = 0;
    while (pinned_ && !CPU_ISSET(first, &old_)) ++first;
    CPU_SET(first, &one);
    pinned_ = pinned_ && sched_setaffinity(0, sizeof one, &one) == 0;
  }
  ~PinnedToOneCpu() {
    if (pinned_) {
      EXPECT_EQ(sched_setaffinity(0, sizeof old_, &old_), 0);
    }
  }
  bool Pinned() const { return pinned_; }

 private:
  cpu_set_t old_;
  bool pinned_ = false;
};

TEST_F(RaceTest, MergingATreeNeverFollowsADirectorySwappedForALink) {
  constexpr int kAttempts = 40;
  constexpr int kDirectories = 16;
  MakeDir("outside");
  for (int i = 0; i < 20; ++i) WriteFile("outside/keep-" + std::to_string(i), "keep");
  const std::string outside = Describe("outside");
  // The source's directories hold files of the outside's names: a merge led outside would
  // replace them there.
  MakeDir("src");
  for (int d = 0; d < kDirectories; ++d) {
    MakeDir("src/dir-" + std::to_string(d));
    for (int i = 0; i < 20; ++i)
      WriteFile("src/dir-" + std::to_string(d) + "/keep-" + std::to_string(i), "copied");
  }
  MakeDir("links");
  std::atomic<int> swapped{0};
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // dst/src is merged into. Each of its directories trades places with a link to the
    // outside, again and again, while the merge runs: on one CPU and on all, its files staged
    // unnamed and under temporary names.
    MakeDir("dst");
    MakeDir("dst/src");
    std::vector<std::string> directories, links;
    for (int d = 0; d < kDirectories; ++d) {
      directories.push_back(Path("dst/src/dir-" + std::to_string(d)));
      links.push_back(Path("links/link-" + std::to_string(d)));
      MakeDir(directories.back());
      MakeLink(Path("outside"), links.back());
    }
    pid_t pid;
    {
      std::optional<PinnedToOneCpu> pin;
      if (attempt % 2 == 1) {
        ASSERT_TRUE(pin.emplace().Pinned());
      }
      pid = Start({"-r", "src", "dst"}, dir_, attempt % 4 >= 2 ? "?tmpfile:1+:EOPNOTSUPP" : "");
    }
    ASSERT_GT(pid, 0);
    int status = SwapWhileRunning(pid, directories, links, &swapped);
    // The tree is merged, or some of its directories were refused as links.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) <= 1) << "status " << status;
    ASSERT_EQ(Describe("outside"), outside) << "attempt " << attempt;
    std::error_code ignored;
    std::filesystem::remove_all(Path("dst"), ignored);
    std::filesystem::remove_all(Path("links"), ignored);
    MakeDir("links");
  }
  EXPECT_GT(swapped.load(), 0) << "the race never ran";
}

struct OtherUsersCase {
  std::vector<std::string> args;
  const char* message;
};

void PrintTo(const OtherUsersCase& c, std::ostream* out) {
  *out << ::testing::PrintToString(c.args);
}

class OtherUsersFileTest : public RaceTest {
 protected:
  // A sticky directory everyone can write to, holding another user's (root's) file, a link to
  // a file outside and a link to a name outside, and a file of the user's own; the outside is
  // writable by everyone, so only the copy's own care keeps it intact.
  void MakeShared() {
    MakeDir("shared", 01777);
    MakeDir("outside", 0777);
    WriteFile("outside/target", "target", 0666);
    WriteFile("shared/victim", "victim", 0666);
    MakeLink(Path("outside/target"), "shared/link");
    MakeLink(Path("outside/new"), "shared/dangle");
    WriteFile("shared/mine", "mine");
    Chown("shared/mine", kNobody, kNogroup);
    WriteFile("src", "the user's data");
  }
};

class AnotherUsersFileTest : public OtherUsersFileTest,
                             public ::testing::WithParamInterface<OtherUsersCase> {};

TEST_P(AnotherUsersFileTest, AnOrdinaryUserNeverReplacesOrFollowsAnotherUsersFile) {
  REQUIRE_ROOT("runs the copier as another user");
  MakeShared();
  const std::string before = Describe("shared") + Describe("outside");
  RunResult result = Run(GetParam().args, {.uid = kNobody, .gid = kNogroup});
  EXPECT_EQ(result.out, GetParam().message);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(Describe("shared") + Describe("outside"), before);
}

INSTANTIATE_TEST_SUITE_P(
    Destinations, AnotherUsersFileTest,
    ::testing::Values(
        OtherUsersCase{{"src", "shared/victim"}, "Zelnor: shared/victim cannot be removed\n"},
        OtherUsersCase{{"-b", "src", "shared/victim"},
                       "Zelnor: renaming from shared/victim to shared/victim.bak failed\n"},
        OtherUsersCase{{"src", "shared/link"}, "Zelnor: shared/link cannot be removed\n"},
        OtherUsersCase{{"-b", "src", "shared/link"},
                       "Zelnor: renaming from shared/link to shared/link.bak failed\n"},
        OtherUsersCase{{"src", "shared/dangle"}, "Zelnor: shared/dangle cannot be removed\n"},
        OtherUsersCase{{"-b", "src", "shared/dangle"},
                       "Zelnor: renaming from shared/dangle to shared/dangle.bak failed\n"}),
    [](const ::testing::TestParamInfo<OtherUsersCase>& info) { return argsName(info.param.args); });

// The user's own file there is replaced as usual, and nothing else of the directory changes.
TEST_F(OtherUsersFileTest, AnOrdinaryUsersOwnFileInASharedDirectoryIsReplaced) {
  REQUIRE_ROOT("runs the copier as another user");
  MakeShared();
  RunResult result = Run({"src", "shared/mine"}, {.uid = kNobody, .gid = kNogroup});
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(ReadFile("shared/mine"), "the user's data");
  EXPECT_EQ(List("shared"), (std::vector<std::string>{"dangle", "link", "mine", "victim"}));
}

}  // namespace
}  // namespace zelnor::test
