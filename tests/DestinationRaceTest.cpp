// Root restoring a tree into a directory an ordinary user owns, while she changes what she can
// there: the later names of a file are linked to its first copy, and nothing she swaps in on the
// way to that copy ever makes one of them a name of another node. A name of a root-only file in
// her directory would let her keep it however root changes or removes it.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "faultinject/FaultFixture.h"

namespace zelnor::test {
namespace {

class DestinationRaceTest : public FaultFixture {
 protected:
  // backup/m holds one file of names names: "f" in the directory the walk meets first, the
  // others (g0, g1...) in the one it meets next. R is the user's, with R/m and both directories
  // in it; vault/f is a root-only file of the first name's name.
  void MakeScene(int names) {
    MakeDir("backup");
    MakeDir("backup/m");
    MakeDir("backup/m/da");
    MakeDir("backup/m/db");
    std::vector<std::string> order = WalkOrder("backup/m");
    ASSERT_EQ(order.size(), 2u);
    first_ = order[0];
    later_ = order[1];
    WriteFile("backup/m/" + first_ + "/f", kData);
    for (int i = 1; i < names; ++i)
      ASSERT_EQ(link(Path("backup/m/" + first_ + "/f").c_str(),
                     Path("backup/m/" + later_ + "/g" + std::to_string(i - 1)).c_str()),
                0);
    MakeDir("vault");
    WriteFile("vault/f", "root's secret", 0600);
    MakeUsersDirectories();
  }

  void MakeUsersDirectories() {
    for (const std::string& dir :
         {std::string("R"), std::string("R/m"), "R/m/" + first_, "R/m/" + later_}) {
      MakeDir(dir);
      Chown(dir, kNobody, kNogroup);
    }
  }

  // Whether a name under R leads to vault/f, or it has any name but its own.
  bool SecretReached() const {
    struct stat secret = Lstat("vault/f");
    bool reached = secret.st_nlink != 1;
    std::error_code error;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(Path("R"), error)) {
      struct stat st;
      if (lstat(entry.path().c_str(), &st) == 0 && st.st_dev == secret.st_dev &&
          st.st_ino == secret.st_ino) {
        ADD_FAILURE() << entry.path() << " is a name of the root-only file";
        reached = true;
      }
    }
    return reached;
  }

  // Swaps the first name's directory for a link to the vault.
  void SwapFirstDirectory() {
    ASSERT_EQ(rename(Path("R/m/" + first_).c_str(), Path("R/m/moved").c_str()), 0);
    MakeLink(Path("vault"), "R/m/" + first_);
  }

  static constexpr const char* kData = "the user's data";
  std::string first_;
  std::string later_;
};

// The first copy is in place when the copier stops; the user swaps its directory for a link to
// the vault, and renames the later name away as soon as it appears, before anything can check
// it.
TEST_F(DestinationRaceTest, ALaterNameIsNeverLinkedThroughADirectorySwappedForALink) {
  REQUIRE_ROOT("the copier runs as root over another user's directory");
  MakeScene(2);
  pid_t pid = Start({"-a", "backup/m", "R/"}, dir_, "linkat:1:stop-after,?linkat:2:stop-after");
  ASSERT_GT(pid, 0);
  int status = Wait(pid);
  ASSERT_TRUE(WIFSTOPPED(status)) << "status " << status;
  ASSERT_EQ(ReadFile("R/m/" + first_ + "/f"), kData);
  SwapFirstDirectory();
  ASSERT_EQ(kill(pid, SIGCONT), 0);
  status = Wait(pid);
  const std::string later = "R/m/" + later_ + "/g0";
  if (WIFSTOPPED(status)) {
    // Once the later name exists it moves out of the copier's sight.
    if (Exists(later)) {
      ASSERT_EQ(rename(Path(later).c_str(), Path("R/m/" + later_ + "/kept").c_str()), 0);
    }
    ASSERT_EQ(kill(pid, SIGCONT), 0);
    status = Wait(pid);
  }
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(SecretReached());
  EXPECT_EQ(ReadFile("vault/f"), "root's secret");
  // The later name is a copy of its own, wherever it went.
  EXPECT_EQ(Exists(later) ? ReadFile(later) : ReadFile("R/m/" + later_ + "/kept"), kData);
}

// The operand's copy is made in the user's directory, and she swaps it for a link to the vault
// before the copier opens it: nothing goes into the vault.
TEST_F(DestinationRaceTest, TheOperandsCopyIsNeverEnteredThroughALinkSwappedInForIt) {
  REQUIRE_ROOT("the copier runs as root over another user's directory");
  MakeScene(2);
  MakeDir("R2");
  Chown("R2", kNobody, kNogroup);
  const std::string vault = Describe("vault");
  pid_t pid = Start({"-a", "backup/m", "R2/"}, dir_, "mkdir:1:stop-after");
  ASSERT_GT(pid, 0);
  int status = Wait(pid);
  ASSERT_TRUE(WIFSTOPPED(status)) << "status " << status;
  ASSERT_EQ(rename(Path("R2/m").c_str(), Path("R2/made").c_str()), 0);
  MakeLink(Path("vault"), "R2/m");
  ASSERT_EQ(kill(pid, SIGCONT), 0);
  status = Wait(pid);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(Describe("vault"), vault);
  EXPECT_TRUE(List("R2/made").empty());
}

// A symbolic link is made in the user's directory, and she puts a hard link to the vault's file
// in its place before the copier gives it its times: the file keeps its own.
TEST_F(DestinationRaceTest, ALinksTimesNeverGoToANodeSwappedInForIt) {
  REQUIRE_ROOT("the copier runs as root over another user's directory");
  MakeScene(1);
  MakeLink("f", "backup/m/" + first_ + "/link");
  const struct timespec old = {1000000000, 0};
  struct timespec times[2] = {old, old};
  ASSERT_EQ(
      utimensat(AT_FDCWD, Path("backup/m/" + first_ + "/link").c_str(), times, AT_SYMLINK_NOFOLLOW),
      0);
  const struct stat secret = Lstat("vault/f");
  const std::string made = "R/m/" + first_ + "/link";
  pid_t pid = Start({"-a", "backup/m", "R/"}, dir_, "symlinkat:1:stop-after");
  ASSERT_GT(pid, 0);
  int status = Wait(pid);
  ASSERT_TRUE(WIFSTOPPED(status)) << "status " << status;
  ASSERT_EQ(unlink(Path(made).c_str()), 0);
  ASSERT_EQ(link(Path("vault/f").c_str(), Path(made).c_str()), 0);
  ASSERT_EQ(kill(pid, SIGCONT), 0);
  status = Wait(pid);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  struct stat after = Lstat("vault/f");
  EXPECT_EQ(after.st_mtim.tv_sec, secret.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, secret.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_atim.tv_sec, secret.st_atim.tv_sec);
  // The name she made is taken back with the link that failed.
  EXPECT_FALSE(SecretReached());
}

// Restoring into her directory, where she has put a link at the name of the operand's copy: the
// copier follows no link of hers (she could lead it anywhere), and copies nothing.
TEST_F(DestinationRaceTest, TheOperandsCopyNeverGoesThroughALinkOfAnotherUser) {
  REQUIRE_ROOT("the copier runs as root over another user's directory");
  MakeDir("backup");
  MakeDir("backup/m");
  WriteFile("backup/m/f", kData);
  MakeDir("vault");
  MakeDir("R");
  Chown("R", kNobody, kNogroup);
  MakeLink(Path("vault"), "R/m");
  ASSERT_EQ(lchown(Path("R/m").c_str(), kNobody, kNogroup), 0);
  RunResult result = runZelnor({"-a", "backup/m", "R/"}, {.cwd = dir_});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "Zelnor: R//m is not a directory\n");
  EXPECT_TRUE(List("vault").empty());
  EXPECT_EQ(LinkText("R/m"), Path("vault"));
}

// The operand's copy goes through a link the user had put at its name, which gets the source
// directory's times once the tree is in; she puts a hard link to the vault's file in its place
// just before: the file keeps its own times.
TEST_F(DestinationRaceTest, AReusedLinksTimesNeverGoToANodeSwappedInForIt) {
  REQUIRE_ROOT("the copier runs as root over another user's directory");
  MakeDir("backup");
  MakeDir("backup/m");
  WriteFile("backup/m/f", kData);
  const struct timespec old = {1000000000, 0};
  SetTimes("backup/m", old, old);
  MakeDir("vault");
  WriteFile("vault/f", "root's secret", 0600);
  MakeDir("R");
  MakeDir("R/real");
  MakeLink("real", "R/m");
  for (const char* mine : {"R", "R/real"}) Chown(mine, kNobody, kNogroup);
  const struct stat secret = Lstat("vault/f");
  pid_t pid = Start({"-a", "backup/m", "R/"}, dir_, "utimensat:1:stop");
  ASSERT_GT(pid, 0);
  int status = Wait(pid);
  ASSERT_TRUE(WIFSTOPPED(status)) << "status " << status;
  ASSERT_EQ(unlink(Path("R/m").c_str()), 0);
  ASSERT_EQ(link(Path("vault/f").c_str(), Path("R/m").c_str()), 0);
  ASSERT_EQ(kill(pid, SIGCONT), 0);
  status = Wait(pid);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(ReadFile("R/real/f"), kData);
  struct stat after = Lstat("vault/f");
  EXPECT_EQ(after.st_mtim.tv_sec, secret.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, secret.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_atim.tv_sec, secret.st_atim.tv_sec);
  EXPECT_EQ(after.st_atim.tv_nsec, secret.st_atim.tv_nsec);
}

// The same race left to chance: the user swaps the directory back and forth and renames every
// later name away, in a loop, while root restores one file of 200 names, run after run.
TEST_F(DestinationRaceTest, AnOrdinaryUserSwappingDirectoriesNeverGetsANameOfRootsFile) {
  REQUIRE_ROOT("the copier runs as root, the user swapping as an ordinary uid");
  constexpr int kNames = 200;
  constexpr int kRuns = 8;
  constexpr int kSwapsPerRun = 20000;  // a bound; a run ends long before
  MakeScene(kNames);
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    MakeLink(Path("vault"), "R/m/swap");
    // Every name the swapper uses is made before the fork: a child of a process that may have
    // other threads allocates nothing, as one of them may have held the allocator's lock.
    const std::string m = Path("R/m/"), first = m + first_, swap = m + "swap";
    std::vector<std::pair<std::string, std::string>> renames;
    for (int name = 0; name + 1 < kNames; name += 7) {
      std::string later = m + later_ + "/g" + std::to_string(name);
      renames.emplace_back(later, later + ".kept");
    }
    pid_t swapper = fork();
    ASSERT_GE(swapper, 0);
    if (swapper == 0) {
      if (setgid(kNogroup) != 0 || setuid(kNobody) != 0) _exit(126);
      for (int i = 0; i < kSwapsPerRun; ++i) {
        (void)renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE);
        for (const auto& [from, to] : renames) (void)rename(from.c_str(), to.c_str());
      }
      _exit(0);
    }
    RunResult result = Run({"-a", "backup/m", "R/"}, {.timeLimit = 60});
    EXPECT_NE(result.status, -1) << result.out;
    (void)kill(swapper, SIGKILL);
    int status;
    ASSERT_EQ(waitpid(swapper, &status, 0), swapper);
    ASSERT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 126) << "the swapper cannot be nobody";
    ASSERT_FALSE(SecretReached());
    std::filesystem::remove_all(Path("R"));
    MakeUsersDirectories();
  }
}

}  // namespace
}  // namespace zelnor::test
