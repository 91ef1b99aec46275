// Copies under a temporary name, where the file system makes no unnamed files: others can open
// such a name while the copy is written, so it never grants more than its source does, and a
// signal that ends the run leaves none of them behind.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "faultinject/FaultFixture.h"

namespace zelnor::test {
namespace {

constexpr const char* kNamedTemporaries = "tmpfile:1+:EOPNOTSUPP";

// ACL entries user::rw- group::--- mask::r-- other::--- in the xattr form: the mode reads 0640,
// yet the owning group may not read.
const std::string kNarrowAcl = std::string(
    "\x02\0\0\0"
    "\x01\0\x06\0\xff\xff\xff\xff"
    "\x04\0\x00\0\xff\xff\xff\xff"
    "\x10\0\x04\0\xff\xff\xff\xff"
    "\x20\0\0\0\xff\xff\xff\xff",
    36);

// A default ACL in the xattr form that grants user nobody everything: user::rwx user:nobody:rwx
// group::r-x mask::rwx other::r-x.
const std::string kDefaultAclForNobody = std::string(
    "\x02\0\0\0"
    "\x01\0\x07\0\xff\xff\xff\xff"
    "\x02\0\x07\0\xfe\xff\0\0"
    "\x04\0\x05\0\xff\xff\xff\xff"
    "\x10\0\x07\0\xff\xff\xff\xff"
    "\x20\0\x05\0\xff\xff\xff\xff",
    44);

// Whether an ordinary user (nobody) can open the file for reading.
bool nobodyCanRead(const std::string& path) {
  pid_t pid = fork();
  if (pid == 0) {
    if (setgid(kNogroup) != 0 || setuid(kNobody) != 0) _exit(2);
    _exit(open(path.c_str(), O_RDONLY | O_CLOEXEC) >= 0 ? 0 : 1);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return true;
  EXPECT_NE(WEXITSTATUS(status), 2) << "cannot become nobody";
  return WEXITSTATUS(status) == 0;
}

class TemporaryTest : public FaultFixture {
 protected:
  // The temporary names anywhere below relative.
  std::vector<std::string> Temporaries(const std::string& relative) const {
    std::vector<std::string> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(Path(relative), error))
      if (entry.path().filename().string().rfind(".zelnor-", 0) == 0)
        found.push_back(entry.path().string());
    return found;
  }

  // Lets the copy pid, stopped at each stop its faults ask for, go on to its end, calling atStop
  // at each stop: how many stops there were; *status its status at the end.
  int RunThroughStops(pid_t pid, const std::function<void()>& atStop, int* status) {
    int stops = 0;
    while (WIFSTOPPED(*status = Wait(pid))) {
      ++stops;
      atStop();
      if (kill(pid, SIGCONT) != 0) {
        ADD_FAILURE() << "cannot let the copy go on: " << strerror(errno);
        break;
      }
    }
    return stops;
  }

  std::string Acl(const std::string& path) const {
    std::string value(256, '\0');
    ssize_t size = lgetxattr(path.c_str(), "system.posix_acl_access", value.data(), value.size());
    value.resize(size < 0 ? 0 : static_cast<size_t>(size));
    return value;
  }
};

// Stopped after each change of the temporary's mode: whenever its bits grant the group anything,
// its ACL is in place already, so the group never has a moment to open it.
TEST_F(TemporaryTest, AnAclNarrowerThanTheModeIsInPlaceBeforeTheModeWidens) {
  WriteFile("source", "for the owner alone", 0600);
  if (setxattr(Path("source").c_str(), "system.posix_acl_access", kNarrowAcl.data(),
               kNarrowAcl.size(), 0) != 0)
    GTEST_SKIP() << "the file system keeps no ACLs: " << strerror(errno);
  ASSERT_EQ(Lstat("source").st_mode & 07777, 0640u);
  MakeDir("out");
  pid_t pid = Start({"-p", "source", "out/copy"}, dir_,
                    std::string(kNamedTemporaries) + ",fchmod:1+:stop-after");
  ASSERT_GT(pid, 0);
  int status;
  int stops = RunThroughStops(
      pid,
      [&] {
        for (const std::string& temporary : Temporaries("out")) {
          struct stat st;
          ASSERT_EQ(lstat(temporary.c_str(), &st), 0);
          if ((st.st_mode & 077) != 0) {
            EXPECT_EQ(Acl(temporary), kNarrowAcl) << "mode " << std::oct << (st.st_mode & 07777);
          }
        }
      },
      &status);
  EXPECT_GT(stops, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_EQ(Lstat("out/copy").st_mode & 07777, 0640u);
  EXPECT_EQ(Acl(Path("out/copy")), kNarrowAcl);
}

// A directory's default ACL gives a file made in it an ACL of its own, which a copy of a source
// without one must lose before its mode gives its group bits (that ACL's mask): the user that ACL
// names never has a moment to open the temporary.
TEST_F(TemporaryTest, AnInheritedAclIsGoneBeforeTheModeWidens) {
  REQUIRE_ROOT("opens the temporary as another user");
  WriteFile("source", "for the owner and the group", 0640);
  MakeDir("out");
  if (setxattr(Path("out").c_str(), "system.posix_acl_default", kDefaultAclForNobody.data(),
               kDefaultAclForNobody.size(), 0) != 0)
    GTEST_SKIP() << "the file system keeps no ACLs: " << strerror(errno);
  pid_t pid = Start({"-p", "source", "out/copy"}, dir_,
                    std::string(kNamedTemporaries) + ",fchmod:1+:stop-after");
  ASSERT_GT(pid, 0);
  int status;
  int stops = RunThroughStops(
      pid,
      [&] {
        for (const std::string& temporary : Temporaries("out"))
          EXPECT_FALSE(nobodyCanRead(temporary)) << "mode " << std::oct << Lstat(temporary).st_mode;
      },
      &status);
  EXPECT_GT(stops, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_EQ(Lstat("out/copy").st_mode & 07777, 0640u);
  EXPECT_EQ(Acl(Path("out/copy")), "");
  EXPECT_FALSE(nobodyCanRead(Path("out/copy")));
}

// A directory made for a copy is its maker's alone until its tree is in: neither a user its
// inherited ACL names nor its group reaches a file copied into it meanwhile, which the source
// directory kept from them.
TEST_F(TemporaryTest, AMadeDirectoryIsClosedToOthersWhileItsTreeIsCopied) {
  REQUIRE_ROOT("opens the copies as another user");
  MakeDir("src", 0750);
  WriteFile("src/f", "behind a closed directory");
  MakeDir("out");
  if (setxattr(Path("out").c_str(), "system.posix_acl_default", kDefaultAclForNobody.data(),
               kDefaultAclForNobody.size(), 0) != 0)
    GTEST_SKIP() << "the file system keeps no ACLs: " << strerror(errno);
  // Held still once the file's copy has its name, and after each change of a mode: the
  // directory's own comes once the tree is in.
  pid_t pid = Start({"-a", "src", "out"}, dir_, "linkat:1:stop-after,fchmod:1+:stop-after");
  ASSERT_GT(pid, 0);
  int status;
  int placed = 0;
  RunThroughStops(
      pid,
      [&] {
        if (!Exists("out/src/f")) return;
        ++placed;
        EXPECT_FALSE(nobodyCanRead(Path("out/src/f"))) << "stop " << placed;
      },
      &status);
  EXPECT_GE(placed, 2);  // at the file's placing and at the directory's mode
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_EQ(Lstat("out/src").st_mode & 07777, 0750u);
  EXPECT_FALSE(nobodyCanRead(Path("out/src/f")));
}

// A signal comes to a worker while the others are making temporaries (each creation half a second
// second late, each placing too) and the handler takes a while over one removal: the others make
// no temporary meanwhile, those they were making are removed once made, and none is left.
TEST_F(TemporaryTest, ASignalLeavesNoTemporaryWhateverTheOtherThreadsWereMaking) {
  MakeDir("src");
  for (int dir = 0; dir < 8; ++dir) {
    MakeDir("src/d" + std::to_string(dir));
    for (int file = 0; file < 100; ++file)
      WriteFile("src/d" + std::to_string(dir) + "/f" + std::to_string(file), "small file");
  }
  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    MakeDir("dst");
    pid_t pid = Start({"-r", "src", "dst"}, dir_,
                      std::string(kNamedTemporaries) +
                          ",create:300:stop,create:301+:slow,rename:280+:slow,?unlinkat:6:slow");
    ASSERT_GT(pid, 0);
    int status = Wait(pid);
    ASSERT_TRUE(WIFSTOPPED(status)) << "status " << status;
    std::vector<pid_t> threads;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task"))
      threads.push_back(std::stoi(task.path().filename().string()));
    pid_t worker = *std::max_element(threads.begin(), threads.end());
    if (worker == pid) {
      (void)kill(pid, SIGKILL);
      (void)Wait(pid);
      GTEST_SKIP() << "the copy runs without workers here";
    }
    ASSERT_EQ(syscall(SYS_tgkill, pid, worker, SIGINT), 0);
    ASSERT_EQ(kill(pid, SIGCONT), 0);
    status = Wait(pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), SIGINT);
    EXPECT_EQ(Temporaries("dst"), std::vector<std::string>{});
    // What was placed is whole.
    std::error_code error;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(Path("dst"), error))
      if (entry.is_regular_file()) {
        EXPECT_EQ(ReadFile(entry.path().string()), "small file") << entry.path();
      }
    std::filesystem::remove_all(Path("dst"));
  }
}

}  // namespace
}  // namespace zelnor::test
