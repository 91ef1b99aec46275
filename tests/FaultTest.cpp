// Injected faults: every stage of a copy onto an existing destination failing in turn and signals
// arriving mid-copy. Whatever fails, the destination holds the complete new copy or exactly the
// old one, and no temporary is left behind.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "faultinject/FaultFixture.h"

namespace zelnor::test {
namespace {

using FaultTest = FaultFixture;

// Bytes that no offset mistake can reproduce.
std::string patternedData(size_t size, unsigned seed) {
  std::string data(size, '\0');
  unsigned long long state = seed * 0x9E3779B97F4A7C15ull + 1;
  for (char& c : data) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    c = static_cast<char>(state >> 56);
  }
  return data;
}

// Whether the bytes are those expected, told without printing megabytes.
::testing::AssertionResult sameBytes(const std::string& got, const std::string& expected) {
  if (got == expected) return ::testing::AssertionSuccess();
  auto differ = std::mismatch(got.begin(), got.end(), expected.begin(), expected.end());
  return ::testing::AssertionFailure()
         << got.size() << " bytes where " << expected.size()
         << " were expected, differing from byte " << (differ.first - got.begin());
}

// Every case clones nothing, so that the in-kernel copy and the buffer are what run whatever the
// file system; BY_BUFFER turns the in-kernel copy away too.
constexpr const char* kNoClone = "?ficlone:1+:EOPNOTSUPP,";
#define BY_BUFFER "copy_file_range:1+:EXDEV,"

constexpr const char* kTitleXattr = "user.zelnr.title";
const std::string kTitleValue =
    std::string("SMIM", 4) + "text/plain";  // type 'MIMS', little-endian
constexpr size_t kSourceSize = 3000001;     // three buffers and a byte
const std::string kOld = "the old destination\n";

constexpr const char* kReadError = "Zelnor: src read error\n";
constexpr const char* kWriteError = "Zelnor: dst write error\n";
constexpr const char* kNotRemoved = "Zelnor: dst cannot be removed\n";
constexpr const char* kNotRenamed = "Zelnor: renaming from dst to dst.bak failed\n";

struct FaultCase {
  const char* what;
  const char* faults;
  const char* message;        // "" when the copy completes and takes its place; nullptr: not
                              // a fault without -b
  const char* backupMessage;  // the same under -b
  const char* sourceXattr = nullptr;  // one more xattr of the source, of kExtraXattrs
};

// ACL entries user::rw- group::r-- group:100:r-- mask::r-- other::--- in the xattr form.
const std::string kAclValue = std::string(
    "\x02\0\0\0"
    "\x01\0\x06\0\xff\xff\xff\xff"
    "\x04\0\x04\0\xff\xff\xff\xff"
    "\x08\0\x04\0\x64\0\0\0"
    "\x10\0\x04\0\xff\xff\xff\xff"
    "\x20\0\0\0\xff\xff\xff\xff",
    44);
const std::map<std::string, std::string> kExtraXattrs = {
    {"system.posix_acl_access", kAclValue},
    {"trusted.zelnor-test", "kept by root"},
};

// The metadata steps after the data: under -p the creation time is the first xattr written, the
// attribute the second and an ACL or trusted xattr the third.
constexpr const char* kCreationTimeUnset = "Zelnor: dst cannot set its creation time\n";
constexpr const char* kOwnerUnset = "Zelnor: dst cannot set its owner\n";
constexpr const char* kPermissionsUnset = "Zelnor: dst cannot set its permissions\n";
constexpr const char* kAclUnset = "Zelnor: dst cannot set its ACL\n";
constexpr const char* kTrustedUnset = "Zelnor: dst cannot set its trusted.zelnor-test\n";
constexpr const char* kTimesUnset = "Zelnor: dst cannot set its times\n";

const FaultCase kFaultCases[] = {
    {"an interrupted in-kernel copy", "copy_file_range:1:EINTR", "", ""},
    {"short in-kernel copies", "copy_file_range:1+:short", "", ""},
    {"an in-kernel copy across devices", "copy_file_range:1:EXDEV", "", ""},
    {"an in-kernel copy the file system lacks", "copy_file_range:1:EOPNOTSUPP", "", ""},
    {"an interrupted read", BY_BUFFER "read:2:EINTR", "", ""},
    {"short reads", BY_BUFFER "read:1+:short", "", ""},
    {"an interrupted write", BY_BUFFER "write:2:EINTR", "", ""},
    {"short writes", BY_BUFFER "write:1+:short", "", ""},
    {"a source that cannot be opened", "open:1:EACCES", "Zelnor: cannot open src\n",
     "Zelnor: cannot open src\n"},
    {"a failing read", BY_BUFFER "read:2:EIO", kReadError, kReadError},
    {"no space for the in-kernel copy", "copy_file_range:1:ENOSPC", kWriteError, kWriteError},
    {"no quota for the in-kernel copy", "copy_file_range:1:EDQUOT", kWriteError, kWriteError},
    {"no space for a write", BY_BUFFER "write:2:ENOSPC", kWriteError, kWriteError},
    {"no quota for a write", BY_BUFFER "write:1:EDQUOT", kWriteError, kWriteError},
    {"a failing write", BY_BUFFER "write:3:EIO", kWriteError, kWriteError},
    {"no unnamed files", "tmpfile:1+:EOPNOTSUPP", "", ""},
    {"no unnamed files and no room for a temporary", "tmpfile:1+:EOPNOTSUPP,create:1+:ENOSPC",
     kNotRemoved, kNotRenamed},
    {"no unnamed files and no space for the data", "tmpfile:1+:EOPNOTSUPP,copy_file_range:1:ENOSPC",
     kWriteError, kWriteError},
    {"attributes that cannot be listed", "flistxattr:1:EIO", kReadError, kReadError},
    {"an attribute read failing once", "fgetxattr:1:EIO", "", ""},
    {"an attribute that cannot be read", "fgetxattr:1+:EIO", "cannot read attribute 'title'\n",
     "cannot read attribute 'title'\n"},
    {"an attribute that cannot be written", "fsetxattr:2+:ENOSPC",
     " write attribute 'title' failed\n", " write attribute 'title' failed\n"},
    {"a creation time that cannot be written", "fsetxattr:1:ENOSPC", kCreationTimeUnset,
     kCreationTimeUnset},
    {"a creation time the file system does not keep", "fsetxattr:1:EOPNOTSUPP", "", ""},
    {"a creation time a FUSE file system does not implement", "fsetxattr:1:ENOSYS", "", ""},
    {"an owner that may not be given", "fchown:1+:EPERM", "", ""},
    {"an owner a FUSE file system does not implement", "fchown:1+:ENOSYS", "", ""},
    {"permissions a FUSE file system does not implement", "fchmod:1+:ENOSYS", "", ""},
    {"an ACL a FUSE file system does not implement", "fsetxattr:3:ENOSYS", "", "",
     "system.posix_acl_access"},
    {"times a FUSE file system does not implement", "futimens:1+:ENOSYS", "", ""},
    {"an owner that cannot be given", "fchown:1+:EIO", kOwnerUnset, kOwnerUnset},
    {"permissions that may not be set", "fchmod:1+:EPERM", "", ""},
    {"permissions that cannot be set", "fchmod:1+:EIO", kPermissionsUnset, kPermissionsUnset},
    {"an ACL the file system does not keep", "fsetxattr:3:EOPNOTSUPP", "", "",
     "system.posix_acl_access"},
    {"an ACL that cannot be set", "fsetxattr:3:EIO", kAclUnset, kAclUnset,
     "system.posix_acl_access"},
    {"a trusted xattr that may not be set", "fsetxattr:3:EPERM", "", "", "trusted.zelnor-test"},
    {"a trusted xattr that cannot be set", "fsetxattr:3:ENOSPC", kTrustedUnset, kTrustedUnset,
     "trusted.zelnor-test"},
    {"times the caller may not set", "futimens:1+:EPERM", "", ""},
    {"times that cannot be set", "futimens:1+:EIO", kTimesUnset, kTimesUnset},
    {"a close that reports lost data", "close-written:1:EIO", kWriteError, kWriteError},
    {"a copy that cannot be named", "linkat:1:EIO", kNotRemoved, kNotRenamed},
    {"a failing final rename", "rename:1:EIO", kNotRemoved, kNotRenamed},
    {"an old destination that cannot take the backup name", "renameat:1:EIO", kNotRemoved,
     kNotRenamed},
    {"no exchange of names", "renameat2:1+:EINVAL", nullptr, ""},
    {"no exchange of names and a failing second rename", "renameat2:1+:EINVAL,renameat:2:EIO",
     nullptr, kNotRenamed},
};

// The reason that follows a failure's message on standard error: the path it names and the
// error of the fault that caused it, the last one listed.
std::string reasonFor(const std::string& message, const std::string& faults) {
  static const std::map<std::string, std::string> kNamed = {
      {"Zelnor: cannot open src\n", "src"},
      {kReadError, "src"},
      {kWriteError, "dst"},
      {kNotRemoved, "dst"},
      {kNotRenamed, "dst"},
      {"cannot read attribute 'title'\n", "src"},
      {" write attribute 'title' failed\n", "dst"},
      {kCreationTimeUnset, "dst"},
      {kOwnerUnset, "dst"},
      {kPermissionsUnset, "dst"},
      {kAclUnset, "dst"},
      {kTrustedUnset, "dst"},
      {kTimesUnset, "dst"}};
  static const std::map<std::string, int> kErrors = {
      {"EIO", EIO}, {"ENOSPC", ENOSPC}, {"EDQUOT", EDQUOT}, {"EACCES", EACCES}};
  auto named = kNamed.find(message);
  auto error = kErrors.find(faults.substr(faults.rfind(':') + 1));
  if (named == kNamed.end() || error == kErrors.end()) return "";
  return reason(named->second, error->second);
}

TEST_F(FaultTest, KeepsTheOldDestinationWheneverAStageFails) {
  const std::string data = patternedData(kSourceSize, 1);
  int run = 0;
  for (const FaultCase& c : kFaultCases) {
    for (bool withBackup : {false, true}) {
      if (!withBackup && !c.message) continue;
      bool trusted = c.sourceXattr && std::string(c.sourceXattr).starts_with("trusted.");
      if (trusted && !runsAsRoot()) continue;  // an ordinary user writes no trusted xattr
      SCOPED_TRACE(std::string(c.what) + (withBackup ? ", -b" : "") + ": " + c.faults);
      std::string here = "run" + std::to_string(run++);
      MakeDir(here);
      WriteFile(here + "/src", data);
      SetXattr(here + "/src", kTitleXattr, kTitleValue);
      if (c.sourceXattr) SetXattr(here + "/src", c.sourceXattr, kExtraXattrs.at(c.sourceXattr));
      WriteFile(here + "/dst", kOld);
      std::vector<std::string> args = {"-p", "src", "dst"};
      if (withBackup) args.insert(args.begin(), "-b");
      RunResult result = Run(args, Faults(std::string(kNoClone) + c.faults, {.cwd = Path(here)}));
      std::string message = withBackup ? c.backupMessage : c.message;
      EXPECT_EQ(result.out, message);
      EXPECT_EQ(result.err, reasonFor(message, c.faults));
      if (message.empty()) {
        EXPECT_EQ(result.status, 0);
        EXPECT_TRUE(sameBytes(ReadFile(here + "/dst"), data));
        EXPECT_EQ(Xattrs(here + "/dst")[kTitleXattr], kTitleValue);
        if (withBackup) {
          EXPECT_EQ(ReadFile(here + "/dst.bak"), kOld);
        }
      } else {
        EXPECT_EQ(result.status, 1);
        EXPECT_TRUE(sameBytes(ReadFile(here + "/dst"), kOld));
      }
      std::vector<std::string> expected = {"dst", "src"};
      if (withBackup && message.empty()) expected = {"dst", "dst.bak", "src"};
      EXPECT_EQ(List(here), expected);
    }
  }
}

// An attribute the destination's file system does not keep costs the copy nothing else: it is
// named, the copy takes its place (and the old destination its backup name under -b) with its
// data, mode and times, and the result is 1.
TEST_F(FaultTest, PlacesACopyWithoutTheAttributesItsFileSystemDoesNotKeep) {
  const std::string data = patternedData(kSourceSize, 2);
  int run = 0;
  for (const char* error : {"EOPNOTSUPP", "ENOSYS"}) {
    for (bool withBackup : {false, true}) {
      SCOPED_TRACE(std::string(error) + (withBackup ? ", -b" : ""));
      std::string here = "kept" + std::to_string(run++);
      MakeDir(here);
      WriteFile(here + "/src", data, 0640);
      SetXattr(here + "/src", kTitleXattr, kTitleValue);
      SetTimes(here + "/src", {1600000000, 5}, {1600000000, 5});
      WriteFile(here + "/dst", kOld);
      std::vector<std::string> args = {"-p", "src", "dst"};
      if (withBackup) args.insert(args.begin(), "-b");
      // The creation time is the first xattr written, the attribute the second.
      RunResult result =
          Run(args, Faults(std::string(kNoClone) + "fsetxattr:2+:" + error, {.cwd = Path(here)}));
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(result.out, " write attribute 'title' failed\n");
      EXPECT_TRUE(sameBytes(ReadFile(here + "/dst"), data));
      EXPECT_EQ(Xattrs(here + "/dst").count(kTitleXattr), 0u);
      struct stat copy = Lstat(here + "/dst");
      EXPECT_EQ(copy.st_mode & 07777, 0640u);
      EXPECT_EQ(copy.st_mtim.tv_sec, 1600000000);
      EXPECT_EQ(copy.st_mtim.tv_nsec, 5);
      std::vector<std::string> expected = {"dst", "src"};
      if (withBackup) {
        expected = {"dst", "dst.bak", "src"};
        EXPECT_EQ(ReadFile(here + "/dst.bak"), kOld);
      }
      EXPECT_EQ(List(here), expected);
    }
  }
}

// A recreated link whose times cannot be set under -p is not placed: a new one is taken back, and
// an existing destination stays, with no backup made.
TEST_F(FaultTest, LinkWhoseTimesCannotBeSetIsNotPlaced) {
  const struct {
    const char* what;
    bool existing;
    bool backup;
  } cases[] = {{"new", false, false}, {"replacing", true, false}, {"backing up", true, true}};
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string here = "run" + std::to_string(run++);
    MakeDir(here);
    MakeLink("target", here + "/src");
    if (c.existing) WriteFile(here + "/dst", kOld);
    std::vector<std::string> args = {"-d", "-p", "src", "dst"};
    if (c.backup) args.insert(args.begin(), "-b");
    RunResult result = Run(args, Faults("utimensat:1:EIO", {.cwd = Path(here)}));
    EXPECT_EQ(result.out, "Zelnor: dst cannot set its times\n");
    EXPECT_EQ(result.err, reason("dst", EIO));
    EXPECT_EQ(result.status, 1);
    std::vector<std::string> expected = {"src"};
    if (c.existing) {
      expected = {"dst", "src"};
      EXPECT_EQ(ReadFile(here + "/dst"), kOld);
    }
    EXPECT_EQ(List(here), expected);
  }
}

// A directory made under -a whose metadata cannot be set fails the tree with its message, after
// its whole tree was copied; the directories above it still get theirs.
TEST_F(FaultTest, DirectoryWhoseMetadataCannotBeSetFailsTheTree) {
  const struct {
    const char* faults;
    const char* message;
  } cases[] = {
      {"fchown:1:EIO", "Zelnor: out/src/sub cannot set its owner\n"},
      {"futimens:1:EIO", "Zelnor: out/src/sub cannot set its times\n"},
      {"fchmod:1:EIO", "Zelnor: out/src/sub cannot set its permissions\n"},
      {"fsetxattr:1:EIO", "Zelnor: out/src/sub cannot set its creation time\n"},
  };
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.faults);
    std::string here = "run" + std::to_string(run++);
    MakeDir(here);
    MakeDir(here + "/src", 0750);
    MakeDir(here + "/src/sub", 0700);
    MakeDir(here + "/out");
    RunResult result = Run({"-a", "src", "out"}, Faults(c.faults, {.cwd = Path(here)}));
    EXPECT_EQ(result.out, c.message);
    EXPECT_EQ(result.err, reason("out/src/sub", EIO));
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(S_ISDIR(Lstat(here + "/out/src/sub").st_mode));
    EXPECT_EQ(Lstat(here + "/out/src").st_mode & 07777, 0750u);
  }
}

TEST_F(FaultTest, ReportsFailuresOfTreesAndLinksWithoutLeavingTemporaries) {
  // A directory that a file is to replace, whose first entry cannot be removed.
  WriteFile("file", "new");
  MakeDir("tree");
  MakeDir("tree/file");
  WriteFile("tree/file/a", "a");
  WriteFile("tree/file/b", "b");
  RunResult result = Run({"file", "tree"}, Faults("unlink:1:EIO"));
  EXPECT_EQ(result.out, "Zelnor: tree/file cannot be removed\n");
  EXPECT_EQ(result.err, reason("tree/file", EIO));
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(S_ISDIR(Lstat("tree/file").st_mode));
  EXPECT_EQ(List("tree/file").size(), 1u) << "what could be removed is gone, the rest stays";
  EXPECT_EQ(List("tree"), (std::vector<std::string>{"file"}));

  // A subdirectory of a tree that cannot be made: the rest of the tree is still copied.
  MakeDir("src");
  WriteFile("src/top", "top");
  MakeDir("src/sub");
  WriteFile("src/sub/inner", "inner");
  MakeDir("out");
  result = Run({"-r", "src", "out"}, Faults("mkdir:2:EACCES"));
  EXPECT_EQ(result.out, "Zelnor: cannot make directory out/src/sub\n");
  EXPECT_EQ(result.err, reason("out/src/sub", EACCES));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(List("out/src"), (std::vector<std::string>{"top"}));
  EXPECT_EQ(ReadFile("out/src/top"), "top");

  // A link to recreate over an existing file, where no link can be made.
  MakeLink("somewhere", "link");
  WriteFile("dst", kOld);
  result = Run({"-d", "link", "dst"}, Faults("symlinkat:1+:EIO"));
  EXPECT_EQ(result.out, "Zelnor: making a symlink somewhere at dst failed\n");
  EXPECT_EQ(result.err, reason("dst", EIO));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(ReadFile("dst"), kOld);
  EXPECT_EQ(List(""), (std::vector<std::string>{"dst", "file", "link", "out", "src", "tree"}));
}

struct SignalCase {
  int signal;
  bool named;  // the copy is written under a temporary name, not as an unnamed file
};

TEST_F(FaultTest, ASignalMidCopyLeavesTheDestinationAndNoTemporary) {
  const std::string data = patternedData(kSourceSize, 2);
  const SignalCase cases[] = {{SIGKILL, false}, {SIGINT, false},  {SIGTERM, false},
                              {SIGHUP, false},  {SIGPIPE, false}, {SIGINT, true},
                              {SIGTERM, true},  {SIGHUP, true},   {SIGPIPE, true}};
  int run = 0;
  for (const SignalCase& c : cases) {
    SCOPED_TRACE(std::string(strsignal(c.signal)) + (c.named ? ", named temporary" : ""));
    std::string here = "run" + std::to_string(run++);
    MakeDir(here);
    WriteFile(here + "/src", data);
    WriteFile(here + "/dst", kOld);
    // Stopped at its second write, with a megabyte of the copy written.
    std::string faults = std::string(kNoClone) + BY_BUFFER "write:2:stop";
    if (c.named) faults += ",tmpfile:1+:EOPNOTSUPP";
    pid_t pid = Start({"src", "dst"}, Path(here), faults);
    ASSERT_GT(pid, 0);
    int status = Wait(pid);
    ASSERT_TRUE(WIFSTOPPED(status)) << "status " << status;
    EXPECT_EQ(List(here).size(), c.named ? 3u : 2u) << "the temporary exists while the copy runs";
    ASSERT_EQ(kill(pid, c.signal), 0);
    if (c.signal != SIGKILL) {
      ASSERT_EQ(kill(pid, SIGCONT), 0);
    }
    status = Wait(pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), c.signal);
    EXPECT_TRUE(sameBytes(ReadFile(here + "/dst"), kOld));
    EXPECT_EQ(List(here), (std::vector<std::string>{"dst", "src"}));
  }
}

struct IgnoredSignalCase {
  const char* what;
  std::vector<int> ignored;  // when the copier starts
  int signal;                // sent mid-copy
};

// A signal its caller had ignored (nohup, a script's background job) leaves the copier running
// to its end; the others still end it, removing the copy's temporary first.
TEST_F(FaultTest, ASignalIgnoredAtTheStartStaysIgnored) {
  const std::string data = patternedData(kSourceSize, 4);
  const IgnoredSignalCase cases[] = {
      {"nohup: hangup", {SIGHUP}, SIGHUP},
      {"background job: interrupt", {SIGINT, SIGQUIT}, SIGINT},
      {"terminate ignored", {SIGTERM}, SIGTERM},
      {"broken pipe ignored", {SIGPIPE}, SIGPIPE},
      {"nohup: terminate", {SIGHUP}, SIGTERM},
      {"background job: hangup", {SIGINT, SIGQUIT}, SIGHUP},
  };
  int run = 0;
  for (const IgnoredSignalCase& c : cases) {
    for (bool named : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (named ? ", named temporary" : ""));
      std::string here = "run" + std::to_string(run++);
      MakeDir(here);
      WriteFile(here + "/src", data);
      WriteFile(here + "/dst", kOld);
      std::string faults = std::string(kNoClone) + BY_BUFFER "write:2:stop";
      if (named) faults += ",tmpfile:1+:EOPNOTSUPP";
      pid_t pid = Start({"src", "dst"}, Path(here), faults, 0, c.ignored);
      ASSERT_GT(pid, 0);
      int status = Wait(pid);
      ASSERT_TRUE(WIFSTOPPED(status)) << "status " << status;
      ASSERT_EQ(kill(pid, c.signal), 0);
      ASSERT_EQ(kill(pid, SIGCONT), 0);
      status = Wait(pid);
      bool ignored = std::find(c.ignored.begin(), c.ignored.end(), c.signal) != c.ignored.end();
      if (ignored) {
        ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_TRUE(sameBytes(ReadFile(here + "/dst"), data));
      } else {
        ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
        EXPECT_EQ(WTERMSIG(status), c.signal);
        EXPECT_TRUE(sameBytes(ReadFile(here + "/dst"), kOld));
      }
      EXPECT_EQ(List(here), (std::vector<std::string>{"dst", "src"}));
    }
  }
}

// Under -b the copy and the old destination swap places, and the temporary name then holds the
// old destination until it gets its backup name: a signal at that moment must not remove it.
TEST_F(FaultTest, ASignalAsTheBackupIsMadeKeepsTheOldDestination) {
  for (bool named : {false, true}) {
    SCOPED_TRACE(named ? "named temporary" : "unnamed file");
    const std::string here = named ? "named" : "unnamed";
    MakeDir(here);
    WriteFile(here + "/src", "new");
    WriteFile(here + "/dst", kOld);
    // Stopped right after the swap.
    std::string faults = "rename:1:stop-after";
    if (named) faults += ",tmpfile:1+:EOPNOTSUPP";
    pid_t pid = Start({"-b", "src", "dst"}, Path(here), faults);
    ASSERT_GT(pid, 0);
    int status = Wait(pid);
    ASSERT_TRUE(WIFSTOPPED(status)) << "status " << status;
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    ASSERT_EQ(kill(pid, SIGCONT), 0);
    status = Wait(pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_EQ(ReadFile(here + "/dst"), "new");
    // The old destination stays under the temporary name it had when the process ended.
    const std::vector<std::string> names = List(here);
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names[0].rfind(".zelnor-", 0), 0u) << names[0];
    EXPECT_TRUE(sameBytes(ReadFile(here + "/" + names[0]), kOld));
  }
}

}  // namespace
}  // namespace zelnor::test
