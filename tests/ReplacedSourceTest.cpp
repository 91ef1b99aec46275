// Root copying a tree that an ordinary user can change while it is read: whatever she renames,
// each copy is made of one node alone (its data, owner, group and mode), nothing of root's or of
// another user's reaches a copy she owns or can read, and a node that takes a name the copier had
// already looked at is refused. The copier is held still between its look at a name and its open
// of it while the test swaps two names; then a user of her own swaps names in a loop during
// whole runs.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "DataPaths.h"
#include "faultinject/FaultFixture.h"

namespace zelnor::test {
namespace {

constexpr uid_t kHer = kNobody;
constexpr gid_t kHerGroup = kNogroup;
constexpr uid_t kMember = 1001;  // in the shared directory's group, as she is there
constexpr uid_t kOtherMember = 1002;
constexpr gid_t kTeam = 1234;

const std::string kHers(4096, 'p');
const std::string kSecret = "root's secret";
const std::string kOthers = "another member's secret";
const std::string kHerProgram = "her program";
const std::string kRootProgram = "root's set-user-ID program";

// Who a copy with that content must belong to, and with which mode, to be a copy of one node.
struct Owner {
  uid_t uid;
  mode_t mode;
};

// Sets a sysctl for the life of the object and puts the old value back.
class ScopedSysctl {
 public:
  ScopedSysctl(const std::string& name, const std::string& value) : path_("/proc/sys/" + name) {
    std::ifstream in(path_);
    if (!(in >> old_)) return;
    std::ofstream out(path_);
    set_ = static_cast<bool>(out << value << "\n");
  }
  ~ScopedSysctl() {
    if (!set_) return;
    std::ofstream out(path_);
    EXPECT_TRUE(out << old_ << "\n") << path_;
  }
  ScopedSysctl(const ScopedSysctl&) = delete;
  ScopedSysctl& operator=(const ScopedSysctl&) = delete;
  bool Set() const { return set_; }

 private:
  std::string path_;
  std::string old_;
  bool set_ = false;
};

class ReplacedSourceTest : public FaultFixture {
 protected:
  // Her directory "src" (the tree root copies), root's directory "elsewhere" and her home "her".
  void MakeTrees() {
    MakeDir("src");
    Chown("src", kHer, kHerGroup);
    MakeDir("elsewhere", 0700);
    MakeDir("her");
    Chown("her", kHer, kHerGroup);
    MakeDir("dst");
  }
  void HerFile(const std::string& relative) {
    WriteFile(relative, kHers);
    Chown(relative, kHer, kHerGroup);
    owners_[kHers] = {kHer, 0644};
  }
  void Secret(const std::string& relative) {
    WriteFile(relative, kSecret, 0600);
    owners_[kSecret] = {0, 0600};
  }
  void RootProgram(const std::string& relative) {
    WriteFile(relative, kRootProgram, 0755);
    ASSERT_EQ(chmod(Path(relative).c_str(), 04755), 0);
    owners_[kRootProgram] = {0, 04755};
  }
  void HerProgram(const std::string& relative) {
    WriteFile(relative, kHerProgram, 0755);
    Chown(relative, kHer, kHerGroup);
    owners_[kHerProgram] = {kHer, 0755};
  }
  void RootDirectory(const std::string& relative) {
    MakeDir(relative, 0700);
    WriteFile(relative + "/secret", kSecret);
    owners_[kSecret] = {0, 0644};  // readable only through its 0700 directory
  }
  void HerDirectory(const std::string& relative) {
    MakeDir(relative);
    Chown(relative, kHer, kHerGroup);
    HerFile(relative + "/f");
  }

  // The shared directory of a group (set-group-ID, no sticky bit) holding a member's file "a"
  // and another member's "b".
  void MakeSharedTree() {
    MakeDir("src", 0770);
    ASSERT_EQ(chown(Path("src").c_str(), 0, kTeam), 0);
    ASSERT_EQ(chmod(Path("src").c_str(), 02770), 0);
    MakeDir("dst");
    WriteFile("src/a", kHers);
    ASSERT_EQ(chown(Path("src/a").c_str(), kMember, kTeam), 0);
    WriteFile("src/b", kOthers, 0600);
    ASSERT_EQ(chown(Path("src/b").c_str(), kOtherMember, kTeam), 0);
    owners_[kHers] = {kMember, 0644};
    owners_[kOthers] = {kOtherMember, 0600};
  }

  void Exchange(const std::string& a, const std::string& b) {
    ASSERT_EQ(renameat2(AT_FDCWD, Path(a).c_str(), AT_FDCWD, Path(b).c_str(), RENAME_EXCHANGE), 0)
        << a << " " << b;
  }

  // Every file below relative is a copy of one node: its owner and mode are those of the node
  // whose content it holds. A directory holding root's secret is as closed as root's was.
  void ExpectEachCopyOfOneNode(const std::string& relative) {
    for (const std::string& name : List(relative)) {
      std::string path = relative + "/" + name;
      struct stat st = Lstat(path);
      if (S_ISDIR(st.st_mode)) {
        if (Exists(path + "/secret") && ReadFile(path + "/secret") == kSecret) {
          EXPECT_EQ(st.st_uid, 0u) << path;
          EXPECT_EQ(st.st_mode & 07777, 0700u) << path;
        }
        ExpectEachCopyOfOneNode(path);
        continue;
      }
      if (!S_ISREG(st.st_mode)) continue;
      std::string content = ReadFile(path);
      auto owner = owners_.find(content);
      if (owner == owners_.end()) {
        ADD_FAILURE() << path << " holds what no source held: " << content.substr(0, 40);
        continue;
      }
      EXPECT_EQ(st.st_uid, owner->second.uid) << path;
      EXPECT_EQ(st.st_mode & 07777, owner->second.mode) << path;
    }
  }

  // Runs zelnor with args under faults, which must stop it once; swaps a and b, lets it go on,
  // and returns its exit status (-1 when it did not stop or end) and output.
  std::pair<int, std::string> RunSwappedAtStop(const std::vector<std::string>& args,
                                               const std::string& faults, const std::string& a,
                                               const std::string& b) {
    std::string output = Path("output");
    pid_t pid = Start(args, dir_, faults, 0, {}, output);
    EXPECT_GT(pid, 0);
    if (pid <= 0) return {-1, ""};
    int status = Wait(pid);
    EXPECT_TRUE(WIFSTOPPED(status)) << "the copier did not stop: status " << status;
    if (WIFSTOPPED(status)) {
      Exchange(a, b);
      EXPECT_EQ(kill(pid, SIGCONT), 0);
      status = Wait(pid);
    }
    std::string out = ReadFile(output + ".out") + ReadFile(output + ".err");
    EXPECT_EQ(unlink((output + ".out").c_str()), 0);
    EXPECT_EQ(unlink((output + ".err").c_str()), 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
  }

  std::map<std::string, Owner> owners_;
};

// One row of the races: how the tree is made, the run, where the copier is held still (just
// after its look at the name swapped, or between a claim and its copy), the two names swapped.
class SwapRowTest;

struct SwapCase {
  const char* name;
  void (SwapRowTest::*build)();  // makes the trees
  std::vector<std::string> args;
  const char* stop;
  const char* swapped;
  const char* with;
  const char* out = "";  // exactly
  int status = 0;
  const char* absent = nullptr;  // a copy that must not be made, if any
  const char* kept = nullptr;    // an old destination that must stay as it was, if any
};

void PrintTo(const SwapCase& c, std::ostream* out) { *out << c.name; }

class SwapRowTest : public ReplacedSourceTest, public ::testing::WithParamInterface<SwapCase> {
 public:
  // Her file, and root's secret elsewhere.
  void FileAndSecret() {
    MakeTrees();
    HerFile("src/a");
    Secret("elsewhere/b");
  }
  // The same with an older copy of her file in place, which -u replaces.
  void FileAndSecretOverOldCopy() {
    FileAndSecret();
    MakeDir("dst/src");
    WriteFile("dst/src/a", "old destination");
    SetTimes("dst/src/a", {1000000000, 0}, {1000000000, 0});
    owners_["old destination"] = {0, 0644};
  }
  // Her file, and a hard link to root's secret.
  void FileAndLinkedSecret() {
    FileAndSecret();
    ASSERT_EQ(link(Path("elsewhere/b").c_str(), Path("elsewhere/c").c_str()), 0);
  }
  // Her file, and a device only root may open (one that reads as empty).
  void FileAndDevice() {
    MakeTrees();
    HerFile("src/a");
    ASSERT_EQ(mknod(Path("elsewhere/b").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
  }
  // A set-user-ID program of root's linked into her tree, her own program in her home.
  void LinkedProgram() {
    MakeTrees();
    RootProgram("elsewhere/prog");
    ASSERT_EQ(link(Path("elsewhere/prog").c_str(), Path("src/s").c_str()), 0);
    HerProgram("her/p");
  }
  // The same, with an old copy of the program's name in place.
  void LinkedProgramOverOldCopy() {
    LinkedProgram();
    MakeDir("dst/src");
    WriteFile("dst/src/s", "old destination");
    owners_["old destination"] = {0, 0644};
  }
  // Her directory, and root's closed one elsewhere.
  void DirectoryAndClosedOne() {
    MakeTrees();
    HerDirectory("src/a");
    RootDirectory("elsewhere/b");
  }
  // Her directory, and root's secret elsewhere.
  void DirectoryAndSecret() {
    MakeTrees();
    HerDirectory("src/a");
    Secret("elsewhere/b");
  }
  // Her file where the listing tells of a file, and root's closed directory elsewhere; an old
  // copy of her file in place.
  void FileAndClosedDirectory() {
    MakeTrees();
    HerFile("src/a");
    RootDirectory("elsewhere/b");
    MakeDir("dst/src");
    WriteFile("dst/src/a", "old destination");
    owners_["old destination"] = {0, 0644};
  }
};

TEST_P(SwapRowTest, NothingOfAnotherReachesTheCopy) {
  REQUIRE_ROOT("gives the tree to other users and runs the copier over it as root");
  const SwapCase& c = GetParam();
  (this->*c.build)();
  auto [status, out] = RunSwappedAtStop(c.args, c.stop, c.swapped, c.with);
  EXPECT_EQ(out, c.out);
  EXPECT_EQ(status, c.status);
  ExpectEachCopyOfOneNode("dst");
  if (c.absent) {
    EXPECT_FALSE(Exists(c.absent));
  }
  if (c.kept) {
    EXPECT_EQ(ReadFile(c.kept), "old destination");
  }
}

// The shared directory of a group: she swaps her file with another member's while the copier
// holds her file's name, before or after it copies the other's.
TEST_F(ReplacedSourceTest, AnotherMembersFileInASharedDirectoryNeverBecomesHers) {
  REQUIRE_ROOT("gives the files to members of a group");
  MakeSharedTree();
  std::vector<std::string> order = WalkOrder("src");
  // The copier opens the files for reading in the order of the walk.
  std::string stop = order.front() == "a" ? "open-read:1:stop" : "open-read:2:stop";
  auto [status, out] = RunSwappedAtStop({"-a", "src", "dst"}, stop, "src/a", "src/b");
  EXPECT_EQ(out, "");
  EXPECT_EQ(status, 0);
  ExpectEachCopyOfOneNode("dst");
  EXPECT_EQ(List("dst/src"), (std::vector<std::string>{"a", "b"}));
}

// A directory that cannot be opened for reading still gets its attributes once its (empty) copy
// is finished: they are read from the node looked at, never from whatever has its name by then.
TEST_F(ReplacedSourceTest, AnUnreadableDirectoryGivesItsCopyItsOwnAttributes) {
  REQUIRE_ROOT("gives the tree to another user");
  MakeTrees();
  HerDirectory("src/d");
  SetXattr("src/d", "user.kept", "hers");
  HerDirectory("src/e");
  SetXattr("src/e", "user.kept", "another directory's");
  // The directory's open for reading fails; the copier is held still once its copy is made.
  auto [status, out] = RunSwappedAtStop(
      {"-a", "src/d", "dst"}, "open-directory:1:EACCES,mkdir:1:stop-after", "src/d", "src/e");
  EXPECT_EQ(out, "Zelnor: directory src/d cannot open\nzelnor: src/d: Permission denied\n");
  EXPECT_EQ(status, 1);
  std::map<std::string, std::string> kept = Xattrs("dst/d");
  EXPECT_EQ(kept["user.kept"], "hers");
}

// Where no procfs is mounted, the file is opened by its name again: another node found there
// is refused before anything is read from it.
TEST_F(ReplacedSourceTest, WithoutProcAFileIsOpenedByNameAndMustBeTheNodeLookedAt) {
  REQUIRE_ROOT("gives the tree to another user");
  MakeTrees();
  HerFile("src/a");
  Secret("elsewhere/b");
  WriteFile("src/c", "c");
  owners_["c"] = {0, 0644};
  std::vector<std::string> order = WalkOrder("src");
  std::string stop = order.front() == "a" ? "open-read:1:stop" : "open-read:2:stop";
  auto [status, out] =
      RunSwappedAtStop({"-a", "src", "dst"}, "proc:1+:ENOENT," + stop, "src/a", "elsewhere/b");
  EXPECT_EQ(out, "Zelnor: src/a was replaced while being copied\n");
  EXPECT_EQ(status, 1);
  EXPECT_FALSE(Exists("dst/src/a"));
  EXPECT_EQ(ReadFile("dst/src/c"), "c");  // the rest is copied as ever
  ExpectEachCopyOfOneNode("dst");
}

// Under -r a link is followed, but opened for reading only where it leads to a regular file: a
// link to a device, a FIFO or a descriptor of the copier itself is looked at without opening
// what it leads to (which, for some devices, would act) and fails as ever.
TEST_F(ReplacedSourceTest, AFollowedLinkIsNeverOpenedForReadingUnlessItLeadsToAFile) {
  std::string strace = findTool("strace");
  if (strace.empty()) GTEST_SKIP() << "strace is not installed";
  NoLeakCheck noLeakCheck;
  MakeDir("tree");
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0644), 0);
  MakeLink("/dev/zero", "tree/zero");
  MakeLink("../fifo", "tree/tofifo");
  MakeLink("/proc/self/fd/0", "tree/fd0");
  WriteFile("file", "file");
  MakeLink("../file", "tree/tofile");
  MakeDir("out");
  std::string trace = Path("trace");
  RunResult result = runProgram(
      strace,
      {"-f", "-o", trace, "-e", "trace=open,openat,openat2", zelnorBinary(), "-r", "tree", "out"},
      {.cwd = dir_});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, InWalkOrder("tree", {{"zero", "Zelnor: cannot open tree/zero\n"},
                                             {"tofifo", "Zelnor: cannot open tree/tofifo\n"},
                                             {"fd0", "Zelnor: cannot open tree/fd0\n"},
                                             {"tofile", ""}}));
  EXPECT_EQ(ReadFile("out/tree/tofile"), "file");
  EXPECT_EQ(List("out/tree"), (std::vector<std::string>{"tofile"}));
  std::ifstream in(trace);
  int looked = 0;
  for (std::string line; std::getline(in, line);) {
    for (const char* name : {"\"zero\"", "\"tofifo\"", "\"fd0\"", "/dev/zero", "fifo\""}) {
      if (line.find(name) == std::string::npos) continue;
      EXPECT_NE(line.find("O_PATH"), std::string::npos) << line;
      ++looked;
    }
  }
  EXPECT_GE(looked, 3) << "the trace shows no open of the links";
}

const SwapCase kSwapCases[] = {
    // Row 1: held after the look at src/a, whose name then leads to root's secret.
    {.name = "FileForRootsFileUnderA",
     .build = &SwapRowTest::FileAndSecret,
     .args = {"-a", "src", "dst"},
     .stop = "open-read:1:stop",
     .swapped = "src/a",
     .with = "elsewhere/b"},
    {.name = "FileForRootsFileUnderR",
     .build = &SwapRowTest::FileAndSecret,
     .args = {"-r", "src", "dst"},
     .stop = "open-read:1:stop",
     .swapped = "src/a",
     .with = "elsewhere/b"},
    // Under -u: held between the look that finds the old copy older and the open; what is
    // copied is the node opened, with its own owner and mode.
    {.name = "UpdatedFileForRootsFile",
     .build = &SwapRowTest::FileAndSecretOverOldCopy,
     .args = {"-a", "-u", "src", "dst"},
     .stop = "open-path:2:stop",
     .swapped = "src/a",
     .with = "elsewhere/b"},
    // Row 2: a hard link to root's file, or a device, takes her file's name.
    {.name = "FileForAHardLinkToRootsFile",
     .build = &SwapRowTest::FileAndLinkedSecret,
     .args = {"-a", "src", "dst"},
     .stop = "open-read:1:stop",
     .swapped = "src/a",
     .with = "elsewhere/c"},
    {.name = "FileForADevice",
     .build = &SwapRowTest::FileAndDevice,
     .args = {"-a", "src", "dst"},
     .stop = "open-read:1:stop",
     .swapped = "src/a",
     .with = "elsewhere/b"},
    // Row 3: the name of root's set-user-ID program, claimed for its names, then leads to hers:
    // held just before its data is opened, and just before the claimed name is opened again.
    {.name = "SetUserIdProgramForHersBeforeItsData",
     .build = &SwapRowTest::LinkedProgram,
     .args = {"-a", "src", "dst"},
     .stop = "open-read:1:stop",
     .swapped = "src/s",
     .with = "her/p"},
    {.name = "SetUserIdProgramForHersOnceClaimed",
     .build = &SwapRowTest::LinkedProgramOverOldCopy,
     .args = {"-a", "src", "dst"},
     .stop = "open-path:3:stop",
     .swapped = "src/s",
     .with = "her/p",
     .out = "Zelnor: src/s was replaced while being copied\n",
     .status = 1,
     .kept = "dst/src/s"},
    // Row 5: her directory, looked at, then root's closed one at its name.
    {.name = "DirectoryForRootsUnderA",
     .build = &SwapRowTest::DirectoryAndClosedOne,
     .args = {"-a", "src", "dst"},
     .stop = "open-directory:3:stop",
     .swapped = "src/a",
     .with = "elsewhere/b",
     .out = "Zelnor: src/a was replaced while being copied\n",
     .status = 1,
     .absent = "dst/src/a"},
    {.name = "DirectoryForRootsUnderR",
     .build = &SwapRowTest::DirectoryAndClosedOne,
     .args = {"-r", "src", "dst"},
     .stop = "open-directory:3:stop",
     .swapped = "src/a",
     .with = "elsewhere/b",
     .out = "Zelnor: src/a was replaced while being copied\n",
     .status = 1,
     .absent = "dst/src/a"},
    // Her directory, looked at, then root's file at its name.
    {.name = "DirectoryForRootsFile",
     .build = &SwapRowTest::DirectoryAndSecret,
     .args = {"-a", "src", "dst"},
     .stop = "open-directory:3:stop",
     .swapped = "src/a",
     .with = "elsewhere/b",
     .out = "Zelnor: src/a was replaced while being copied\n",
     .status = 1,
     .absent = "dst/src/a"},
    // A file of the listing that is a directory once opened.
    {.name = "ListedFileForADirectory",
     .build = &SwapRowTest::FileAndClosedDirectory,
     .args = {"-a", "src", "dst"},
     .stop = "open-path:2:stop",
     .swapped = "src/a",
     .with = "elsewhere/b",
     .out = "Zelnor: src/a was replaced while being copied\n",
     .status = 1,
     .kept = "dst/src/a"},
};

INSTANTIATE_TEST_SUITE_P(Rows, SwapRowTest, ::testing::ValuesIn(kSwapCases),
                         [](const ::testing::TestParamInfo<SwapCase>& info) {
                           return std::string(info.param.name);
                         });

// A user of her own, in a process of its own: she first makes her hard links (target, name),
// then swaps each pair of names in turn, again and again, until stopped or a bound is reached.
class Swapper {
 public:
  Swapper(uid_t uid, gid_t gid, std::vector<std::pair<std::string, std::string>> pairs,
          std::vector<std::pair<std::string, std::string>> links = {})
      : pairs_(std::move(pairs)), links_(std::move(links)) {
    void* shared =
        mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) return;
    shared_ = new (shared) Shared;
    pid_ = fork();
    if (pid_ == 0) Swap(uid, gid);
    // She is ready once her links are made, or gone when they could not be.
    while (pid_ > 0 && !shared_->ready.load() && waitpid(pid_, nullptr, WNOHANG) == 0) usleep(1000);
  }
  ~Swapper() {
    Stop();
    if (shared_) (void)munmap(shared_, sizeof(Shared));
  }
  Swapper(const Swapper&) = delete;
  Swapper& operator=(const Swapper&) = delete;

  bool Ready() const { return shared_ && shared_->ready.load(); }
  long Swaps() const { return shared_ ? shared_->swaps.load() : 0; }
  void Stop() {
    if (pid_ <= 0) return;
    (void)kill(pid_, SIGKILL);  // she may have ended at her bound already
    (void)waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  struct Shared {
    std::atomic<bool> ready{false};
    std::atomic<long> swaps{0};
  };

  [[noreturn]] void Swap(uid_t uid, gid_t gid) {
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(2);
    for (const auto& [target, name] : links_)
      if (link(target.c_str(), name.c_str()) != 0) _exit(3);
    shared_->ready.store(true);
    constexpr long kMostSwaps = 20000000;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (long i = 0; i < kMostSwaps && (i % 1024 != 0 || std::chrono::steady_clock::now() < end);
         ++i) {
      const auto& [a, b] = pairs_[static_cast<size_t>(i) % pairs_.size()];
      if (renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0)
        shared_->swaps.fetch_add(1);
    }
    _exit(0);
  }

  std::vector<std::pair<std::string, std::string>> pairs_;
  std::vector<std::pair<std::string, std::string>> links_;
  Shared* shared_ = nullptr;
  pid_t pid_ = -1;
};

constexpr int kPairs = 50;
constexpr int kRuns = 15;

class StressRowTest;

// One row under a user swapping names for real: how the tree and the pairs she swaps are made.
struct StressCase {
  const char* name;
  void (StressRowTest::*build)();
  bool linksByHer;  // she makes hard links to root's nodes, which needs fs.protected_hardlinks=0
};

class StressRowTest : public ReplacedSourceTest, public ::testing::WithParamInterface<StressCase> {
 public:
  // Row 1: her files and root's secrets side by side in her directory.
  void FilesAndSecrets() {
    MakeTrees();
    for (int i = 0; i < kPairs; ++i) {
      HerFile(Name("src/a", i));
      Secret(Name("src/b", i));
      Pair(Name("src/a", i), Name("src/b", i));
    }
  }
  // Row 2: her files, and her hard links to a root-only file and to a root-only device.
  void FilesAndLinksToRootsNodes() {
    MakeTrees();
    ASSERT_EQ(chmod(Path("elsewhere").c_str(), 0755), 0);
    Secret("elsewhere/secret");
    ASSERT_EQ(mknod(Path("elsewhere/device").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
    for (int i = 0; i < kPairs; ++i) {
      HerFile(Name("src/a", i));
      HerLink("elsewhere/secret", Name("src/b", i));
      Pair(Name("src/a", i), Name("src/b", i));
      HerFile(Name("src/c", i));
      HerLink("elsewhere/device", Name("src/d", i));
      Pair(Name("src/c", i), Name("src/d", i));
    }
  }
  // Row 3: her hard links to root's set-user-ID program beside her own programs.
  void LinksToAProgramAndHers() {
    MakeTrees();
    ASSERT_EQ(chmod(Path("elsewhere").c_str(), 0755), 0);
    RootProgram("elsewhere/prog");
    for (int i = 0; i < kPairs; ++i) {
      HerLink("elsewhere/prog", Name("src/s", i));
      HerProgram(Name("src/p", i));
      Pair(Name("src/s", i), Name("src/p", i));
    }
  }
  // Row 4: a shared directory of a group, her files and another member's side by side.
  void SharedDirectory() {
    MakeDir("src", 0770);
    ASSERT_EQ(chown(Path("src").c_str(), 0, kTeam), 0);
    ASSERT_EQ(chmod(Path("src").c_str(), 02770), 0);
    MakeDir("dst");
    for (int i = 0; i < kPairs; ++i) {
      WriteFile(Name("src/a", i), kHers);
      ASSERT_EQ(chown(Path(Name("src/a", i)).c_str(), kMember, kTeam), 0);
      WriteFile(Name("src/b", i), kOthers, 0600);
      ASSERT_EQ(chown(Path(Name("src/b", i)).c_str(), kOtherMember, kTeam), 0);
      Pair(Name("src/a", i), Name("src/b", i));
    }
    owners_[kHers] = {kMember, 0644};
    owners_[kOthers] = {kOtherMember, 0600};
    uid_ = kMember;
    gid_ = kTeam;
  }
  // Row 5: her directories and root's closed ones side by side.
  void DirectoriesAndClosedOnes() {
    MakeTrees();
    for (int i = 0; i < kPairs; ++i) {
      HerDirectory(Name("src/a", i));
      RootDirectory(Name("src/b", i));
      Pair(Name("src/a", i), Name("src/b", i));
    }
  }

 protected:
  static std::string Name(const std::string& prefix, int i) { return prefix + std::to_string(i); }
  void Pair(const std::string& a, const std::string& b) { pairs_.emplace_back(Path(a), Path(b)); }
  void HerLink(const std::string& target, const std::string& name) {
    links_.emplace_back(Path(target), Path(name));
  }

  std::vector<std::pair<std::string, std::string>> pairs_;
  std::vector<std::pair<std::string, std::string>> links_;
  uid_t uid_ = kHer;
  gid_t gid_ = kHerGroup;
};

void PrintTo(const StressCase& c, std::ostream* out) { *out << c.name; }

TEST_P(StressRowTest, NothingOfAnotherReachesTheCopyWhileSheSwapsNames) {
  REQUIRE_ROOT("runs the swapper as another user and the copier as root");
  const StressCase& c = GetParam();
  std::optional<ScopedSysctl> hardlinks;
  if (c.linksByHer && !hardlinks.emplace("fs/protected_hardlinks", "0").Set())
    GTEST_SKIP() << "fs.protected_hardlinks cannot be set to 0: /proc/sys is read-only here";
  (this->*c.build)();
  Swapper swapper(uid_, gid_, pairs_, links_);
  ASSERT_TRUE(swapper.Ready()) << "the swapper could not start or make her links";
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    RunResult result = Run({run % 2 ? "-r" : "-a", "src", "dst"});
    EXPECT_LE(result.status, 1);
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);)
      // A rename changes the node's change time: one renamed while its data was read is copied
      // again, and may fail as changed.
      EXPECT_TRUE(line.ends_with(" was replaced while being copied") ||
                  line.ends_with(" changed while being copied"))
          << line;
    ExpectEachCopyOfOneNode("dst");
    std::error_code ignored;
    std::filesystem::remove_all(Path("dst"), ignored);
    MakeDir("dst");
  }
  swapper.Stop();
  EXPECT_GT(swapper.Swaps(), 0) << "the race never ran";
}

const StressCase kStressCases[] = {
    {"FilesForRootsFiles", &StressRowTest::FilesAndSecrets, false},
    {"FilesForHardLinksToRootsNodes", &StressRowTest::FilesAndLinksToRootsNodes, true},
    {"SetUserIdProgramsForHers", &StressRowTest::LinksToAProgramAndHers, true},
    {"FilesOfAnotherMemberOfTheGroup", &StressRowTest::SharedDirectory, false},
    {"DirectoriesForRootsClosedOnes", &StressRowTest::DirectoriesAndClosedOnes, false},
};

INSTANTIATE_TEST_SUITE_P(Rows, StressRowTest, ::testing::ValuesIn(kStressCases),
                         [](const ::testing::TestParamInfo<StressCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace zelnor::test
