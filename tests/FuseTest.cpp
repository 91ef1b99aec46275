// Copies onto a FUSE file system whose server works on several requests at once (bindfs
// --multithreaded over a directory of the test): every directory of the tree ends with its
// source's times, whatever the server does late of what came before. There the copy's release
// reaches the server after its close, and a name removed meanwhile would go only then.
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "DataPaths.h"
#include "TestSupport.h"
#include "faultinject/FaultFixture.h"

namespace zelnor::test {
namespace {

class FuseTest : public FaultFixture {
 protected:
  void TearDown() override {
    if (mounted_ && umount2(Path("mnt").c_str(), 0) != 0) {
      ADD_FAILURE() << "umount: " << std::strerror(errno);
      (void)umount2(Path("mnt").c_str(), MNT_DETACH);  // released once no longer busy
    }
    FaultFixture::TearDown();
  }

  // Mounts the directory backing on mnt through bindfs; the reason when it cannot.
  std::string MountBindfs(const std::vector<std::string>& options = {}) {
    std::string bindfs = findTool("bindfs");
    if (bindfs.empty()) return "bindfs (bindfs) is not installed";
    if (access("/dev/fuse", R_OK | W_OK) != 0) return "no FUSE device (/dev/fuse)";
    MakeDir("backing");
    MakeDir("mnt");
    std::vector<std::string> command = {bindfs, "--multithreaded"};
    command.insert(command.end(), options.begin(), options.end());
    command.insert(command.end(), {Path("backing"), Path("mnt")});
    mounted_ = runTool(command) == 0;
    return mounted_ ? "" : "bindfs cannot mount here";
  }

  bool mounted_ = false;
};

TEST_F(FuseTest, EveryDirectoryKeepsItsTimesOnAServerOfManyThreads) {
  REQUIRE_ROOT("mounting a FUSE file system");
  if (std::string missing = MountBindfs(); !missing.empty()) GTEST_SKIP() << missing;
  const struct timespec old = {1000000000, 0};
  std::vector<std::string> directories = {"src"};
  MakeDir("src");
  // Many small directories: each is a chance for a late change to come after its times.
  for (int top = 0; top < 40; ++top) {
    std::string d = "src/d" + std::to_string(top);
    MakeDir(d);
    directories.push_back(d);
    for (int sub = 0; sub < 10; ++sub) {
      std::string s = d + "/s" + std::to_string(sub);
      MakeDir(s);
      directories.push_back(s);
      for (int file = 0; file < 5; ++file)
        WriteFile(s + "/f" + std::to_string(file), "file " + std::to_string(file));
      MakeLink("f0", s + "/link");
    }
  }
  for (auto d = directories.rbegin(); d != directories.rend(); ++d) SetTimes(*d, old, old);
  for (int run = 0; run < 6; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    RunResult result = Run({"-a", "src", "mnt/"});
    ASSERT_EQ(result.out, "");
    ASSERT_EQ(result.status, 0);
    for (const std::string& d : directories) {
      struct stat st = Lstat("backing/" + d);
      EXPECT_EQ(st.st_mtim.tv_sec, old.tv_sec) << d;
      EXPECT_EQ(st.st_mtim.tv_nsec, old.tv_nsec) << d;
    }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(Path("backing/src")))
      EXPECT_EQ(entry.path().filename().string().rfind(".fuse_hidden", 0), std::string::npos)
          << entry.path();
    std::filesystem::remove_all(Path("mnt/src"));
  }
}

// bindfs renames without RENAME_NOREPLACE: the first copies find that out, and the others take
// their names by the way that works there at once (each question is a request to the server).
// Only the copies already under way when the first learned it ask too, one on each worker at
// most. Every copy is placed whole, with its times, none left under a temporary name.
TEST_F(FuseTest, LearnsOnceHowTheServerRenames) {
  REQUIRE_ROOT("mounting a FUSE file system");
  if (std::string missing = MountBindfs(); !missing.empty()) GTEST_SKIP() << missing;
  constexpr int kFiles = ZELNOR_WAITING_WORKERS + 150;
  const struct timespec old = {1000000000, 0};
  MakeDir("src");
  for (int file = 0; file < kFiles; ++file) {
    std::string name = "src/f" + std::to_string(file);
    WriteFile(name, "file " + std::to_string(file));
    SetTimes(name, old, old);
  }
  // Asked of every copy, the rename would come once a file.
  const std::string fault = "renameat2:" + std::to_string(ZELNOR_WAITING_WORKERS + 1) + ":EIO";
  RunResult result = Run({"-a", "src", "mnt/"}, Faults(fault));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "faultinject: this call never came: " + fault + "\n");
  for (int file = 0; file < kFiles; ++file) {
    std::string name = "backing/src/f" + std::to_string(file);
    EXPECT_EQ(ReadFile(name), "file " + std::to_string(file));
    EXPECT_EQ(Lstat(name).st_mtim.tv_sec, old.tv_sec) << name;
  }
  auto entries = std::filesystem::directory_iterator(Path("backing/src"));
  EXPECT_EQ(std::distance(begin(entries), end(entries)), kFiles) << "no temporary is left";
}

// Where no unnamed file can be made, a copy is staged under a temporary name that others could
// open: it has its source's permission bits from the start only where they let no one else write
// it and give its group (root's until the owner is given) and others the same rights; else it has
// its owner's bits alone until the rest is in. The placed copy has its source's bits either way.
struct TemporaryModeCase {
  const char* name;
  mode_t mode;
  mode_t staged;               // while the data is written
  bool deniesSomeone = false;  // an ACL denies someone what the bits grant others
  const char* option = "-a";   // without -p the copy has its source's ACL and bits all the same
};

// A uid the tests give nothing else: the owner is nobody, whose own entry would apply instead.
constexpr uint32_t kDenied = 65533;

// An access ACL of the bits 0644 that denies the uid kDenied reading, in its xattr form.
std::string aclDenyingSomeone() {
  std::string value("\x02\0\0\0", 4);
  auto entry = [&value](uint16_t tag, uint16_t perm, uint32_t id) {
    for (int i = 0; i < 2; ++i) value.push_back(static_cast<char>(tag >> (8 * i)));
    for (int i = 0; i < 2; ++i) value.push_back(static_cast<char>(perm >> (8 * i)));
    for (int i = 0; i < 4; ++i) value.push_back(static_cast<char>(id >> (8 * i)));
  };
  entry(0x01, 6, 0xffffffff);  // owner
  entry(0x02, 0, kDenied);     // kDenied: nothing
  entry(0x04, 4, 0xffffffff);  // owning group
  entry(0x10, 4, 0xffffffff);  // mask
  entry(0x20, 4, 0xffffffff);  // others
  return value;
}

// Kills and reaps the stopped child unless released: a failed assertion while it is stopped
// would leave it so for good, holding the mount.
class StoppedChild {
 public:
  explicit StoppedChild(pid_t pid) : pid_(pid) {}
  StoppedChild(const StoppedChild&) = delete;
  StoppedChild& operator=(const StoppedChild&) = delete;
  ~StoppedChild() {
    if (pid_ <= 0) return;
    (void)kill(pid_, SIGKILL);  // a child already gone is reaped below all the same
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  void Release() { pid_ = -1; }

 private:
  pid_t pid_;
};

class TemporaryModeTest : public FuseTest,
                          public ::testing::WithParamInterface<TemporaryModeCase> {};

TEST_P(TemporaryModeTest, AStagedCopyOpensToNoOneMoreThanThePlacedOne) {
  REQUIRE_ROOT("mounting a FUSE file system");
  if (std::string missing = MountBindfs(); !missing.empty()) GTEST_SKIP() << missing;
  const TemporaryModeCase& row = GetParam();
  MakeDir("src");
  WriteFile("src/f", "data\n");
  Chown("src/f", kNobody, kNogroup);
  ASSERT_EQ(chmod(Path("src/f").c_str(), row.mode), 0);  // beyond the umask, set-ID bits kept
  const std::string acl = aclDenyingSomeone();
  if (row.deniesSomeone) {
    ASSERT_EQ(setxattr(Path("src/f").c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0),
              0)
        << std::strerror(errno);
  }
  pid_t pid = Start({row.option, "src", "mnt/"}, dir_, "fsetxattr:1:stop");
  ASSERT_GT(pid, 0);
  int status = Wait(pid);
  ASSERT_TRUE(WIFSTOPPED(status)) << "status " << status;
  StoppedChild child(pid);
  std::vector<std::string> staged;
  for (const auto& entry : std::filesystem::directory_iterator(Path("backing/src")))
    staged.push_back(entry.path().filename().string());
  ASSERT_EQ(staged.size(), 1u);
  EXPECT_TRUE(staged[0].starts_with(".zelnor-")) << staged[0];
  EXPECT_EQ(Lstat("backing/src/" + staged[0]).st_mode & 07777, row.staged);
  ASSERT_EQ(kill(pid, SIGCONT), 0);
  status = Wait(pid);
  child.Release();
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  struct stat placed = Lstat("backing/src/f");
  EXPECT_EQ(placed.st_mode & 07777, row.mode);
  EXPECT_EQ(placed.st_uid, kNobody);
  EXPECT_EQ(ReadFile("backing/src/f"), "data\n");
  if (row.deniesSomeone) {
    char kept[64];
    EXPECT_EQ(getxattr(Path("backing/src/f").c_str(), "system.posix_acl_access", kept, sizeof kept),
              static_cast<ssize_t>(acl.size()));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, TemporaryModeTest,
    ::testing::Values(TemporaryModeCase{"ReadableByAll", 0644, 0644},
                      TemporaryModeCase{"RunByAll", 0755, 0755},
                      TemporaryModeCase{"OwnersAlone", 0600, 0600},
                      TemporaryModeCase{"ReadableByOthersOnly", 0604, 0600},
                      TemporaryModeCase{"RunByOthersOnly", 0705, 0600},
                      TemporaryModeCase{"RunByOthersReadByTheGroup", 0745, 0600},
                      TemporaryModeCase{"ReadableByTheGroupOnly", 0640, 0600},
                      TemporaryModeCase{"WritableByTheGroup", 0664, 0600},
                      TemporaryModeCase{"WritableByAll", 0666, 0600},
                      TemporaryModeCase{"SetUserId", 04755, 0600},
                      TemporaryModeCase{"DenyingSomeoneByAcl", 0644, 0600, true},
                      TemporaryModeCase{"DenyingSomeoneByAclWithoutP", 0644, 0600, true, "-r"}),
    [](const ::testing::TestParamInfo<TemporaryModeCase>& info) { return info.param.name; });

// A server that masks the bits of the files it creates (an SFTP server's umask) gives a copy under
// a temporary name fewer bits than were asked: the copy still ends with its source's bits.
TEST_F(FuseTest, ACopyMadeUnderAMaskingServerGetsItsBitsAllTheSame) {
  REQUIRE_ROOT("mounting a FUSE file system");
  if (std::string missing = MountBindfs({"--create-with-perms=go-rwx"}); !missing.empty())
    GTEST_SKIP() << missing;
  MakeDir("src");
  WriteFile("src/f", "data\n");
  ASSERT_EQ(chmod(Path("src/f").c_str(), 0644), 0);
  RunResult result = Run({"-a", "src", "mnt/"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(Lstat("backing/src/f").st_mode & 07777, 0644u);
  EXPECT_EQ(ReadFile("backing/src/f"), "data\n");
}

}  // namespace
}  // namespace zelnor::test
