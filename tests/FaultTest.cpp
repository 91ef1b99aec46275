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
#include <ostream>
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

// A row of the stage table: a fault, run without or with -b.
struct StageRow {
  const FaultCase* fault;
  bool backup;
};

void PrintTo(const StageRow& row, std::ostream* out) {
  *out << row.fault->what << (row.backup ? ", -b" : "") << ": " << row.fault->faults;
}

// Every fault of the table under -b, and without it those that are faults there too.
std::vector<StageRow> stageRows() {
  std::vector<StageRow> rows;
  for (const FaultCase& c : kFaultCases)
    for (bool backup : {false, true})
      if (backup || c.message) rows.push_back({&c, backup});
  return rows;
}

class StageFaultTest : public FaultFixture, public ::testing::WithParamInterface<StageRow> {};

TEST_P(StageFaultTest, KeepsTheOldDestinationWheneverAStageFails) {
  const FaultCase& c = *GetParam().fault;
  const bool withBackup = GetParam().backup;
  bool trusted = c.sourceXattr && std::string(c.sourceXattr).starts_with("trusted.");
  if (trusted && !runsAsRoot()) GTEST_SKIP() << "an ordinary user writes no trusted xattr";
  const std::string data = patternedData(kSourceSize, 1);
  WriteFile("src", data);
  SetXattr("src", kTitleXattr, kTitleValue);
  if (c.sourceXattr) SetXattr("src", c.sourceXattr, kExtraXattrs.at(c.sourceXattr));
  WriteFile("dst", kOld);
  std::vector<std::string> args = {"-p", "src", "dst"};
  if (withBackup) args.insert(args.begin(), "-b");
  RunResult result = Run(args, Faults(std::string(kNoClone) + c.faults));
  std::string message = withBackup ? c.backupMessage : c.message;
  EXPECT_EQ(result.out, message);
  EXPECT_EQ(result.err, reasonFor(message, c.faults));
  if (message.empty()) {
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(sameBytes(ReadFile("dst"), data));
    EXPECT_EQ(Xattrs("dst")[kTitleXattr], kTitleValue);
    if (withBackup) {
      EXPECT_EQ(ReadFile("dst.bak"), kOld);
    }
  } else {
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(sameBytes(ReadFile("dst"), kOld));
  }
  std::vector<std::string> expected = {"dst", "src"};
  if (withBackup && message.empty()) expected = {"dst", "dst.bak", "src"};
  EXPECT_EQ(List("."), expected);
}

INSTANTIATE_TEST_SUITE_P(Faults, StageFaultTest, ::testing::ValuesIn(stageRows()),
                         [](const ::testing::TestParamInfo<StageRow>& info) {
                           return rowName(info.param.fault->what) +
                                  (info.param.backup ? "WithBackup" : "");
                         });

// An attribute write refused with error, without or with -b.
struct UnkeptAttributeRow {
  const char* error;
  bool backup;
};

void PrintTo(const UnkeptAttributeRow& row, std::ostream* out) {
  *out << row.error << (row.backup ? ", -b" : "");
}

class UnkeptAttributeTest : public FaultFixture,
                            public ::testing::WithParamInterface<UnkeptAttributeRow> {};

// An attribute the destination's file system does not keep costs the copy nothing else: it is
// named, the copy takes its place (and the old destination its backup name under -b) with its
// data, mode and times, and the result is 1.
TEST_P(UnkeptAttributeTest, PlacesACopyWithoutTheAttributesItsFileSystemDoesNotKeep) {
  const auto [error, withBackup] = GetParam();
  const std::string data = patternedData(kSourceSize, 2);
  WriteFile("src", data, 0640);
  SetXattr("src", kTitleXattr, kTitleValue);
  SetTimes("src", {1600000000, 5}, {1600000000, 5});
  WriteFile("dst", kOld);
  std::vector<std::string> args = {"-p", "src", "dst"};
  if (withBackup) args.insert(args.begin(), "-b");
  // The creation time is the first xattr written, the attribute the second.
  RunResult result = Run(args, Faults(std::string(kNoClone) + "fsetxattr:2+:" + error));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, " write attribute 'title' failed\n");
  EXPECT_TRUE(sameBytes(ReadFile("dst"), data));
  EXPECT_EQ(Xattrs("dst").count(kTitleXattr), 0u);
  struct stat copy = Lstat("dst");
  EXPECT_EQ(copy.st_mode & 07777, 0640u);
  EXPECT_EQ(copy.st_mtim.tv_sec, 1600000000);
  EXPECT_EQ(copy.st_mtim.tv_nsec, 5);
  std::vector<std::string> expected = {"dst", "src"};
  if (withBackup) {
    expected = {"dst", "dst.bak", "src"};
    EXPECT_EQ(ReadFile("dst.bak"), kOld);
  }
  EXPECT_EQ(List("."), expected);
}

INSTANTIATE_TEST_SUITE_P(Errors, UnkeptAttributeTest,
                         ::testing::Values(UnkeptAttributeRow{"EOPNOTSUPP", false},
                                           UnkeptAttributeRow{"EOPNOTSUPP", true},
                                           UnkeptAttributeRow{"ENOSYS", false},
                                           UnkeptAttributeRow{"ENOSYS", true}),
                         [](const ::testing::TestParamInfo<UnkeptAttributeRow>& info) {
                           return std::string(info.param.error) +
                                  (info.param.backup ? "WithBackup" : "");
                         });

struct LinkTimesRow {
  const char* what;
  bool existing;
  bool backup;
};

void PrintTo(const LinkTimesRow& row, std::ostream* out) { *out << row.what; }

class LinkTimesFaultTest : public FaultFixture,
                           public ::testing::WithParamInterface<LinkTimesRow> {};

// A recreated link whose times cannot be set under -p is not placed: a new one is taken back, and
// an existing destination stays, with no backup made.
TEST_P(LinkTimesFaultTest, LinkWhoseTimesCannotBeSetIsNotPlaced) {
  const LinkTimesRow& c = GetParam();
  MakeLink("target", "src");
  if (c.existing) WriteFile("dst", kOld);
  std::vector<std::string> args = {"-d", "-p", "src", "dst"};
  if (c.backup) args.insert(args.begin(), "-b");
  RunResult result = Run(args, Faults("utimensat:1:EIO"));
  EXPECT_EQ(result.out, "Zelnor: dst cannot set its times\n");
  EXPECT_EQ(result.err, reason("dst", EIO));
  EXPECT_EQ(result.status, 1);
  std::vector<std::string> expected = {"src"};
  if (c.existing) {
    expected = {"dst", "src"};
    EXPECT_EQ(ReadFile("dst"), kOld);
  }
  EXPECT_EQ(List("."), expected);
}

INSTANTIATE_TEST_SUITE_P(Destinations, LinkTimesFaultTest,
                         ::testing::Values(LinkTimesRow{"new", false, false},
                                           LinkTimesRow{"replacing", true, false},
                                           LinkTimesRow{"backing up", true, true}),
                         rowWhat<LinkTimesRow>);

struct DirectoryMetadataRow {
  const char* what;
  const char* faults;
  const char* message;
};

void PrintTo(const DirectoryMetadataRow& row, std::ostream* out) { *out << row.faults; }

class DirectoryMetadataFaultTest : public FaultFixture,
                                   public ::testing::WithParamInterface<DirectoryMetadataRow> {};

// A directory made under -a whose metadata cannot be set fails the tree with its message, after
// its whole tree was copied; the directories above it still get theirs.
TEST_P(DirectoryMetadataFaultTest, DirectoryWhoseMetadataCannotBeSetFailsTheTree) {
  const DirectoryMetadataRow& c = GetParam();
  MakeDir("src", 0750);
  MakeDir("src/sub", 0700);
  MakeDir("out");
  RunResult result = Run({"-a", "src", "out"}, Faults(c.faults));
  EXPECT_EQ(result.out, c.message);
  EXPECT_EQ(result.err, reason("out/src/sub", EIO));
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(S_ISDIR(Lstat("out/src/sub").st_mode));
  EXPECT_EQ(Lstat("out/src").st_mode & 07777, 0750u);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, DirectoryMetadataFaultTest,
    ::testing::Values(DirectoryMetadataRow{"owner", "fchown:1:EIO",
                                           "Zelnor: out/src/sub cannot set its owner\n"},
                      DirectoryMetadataRow{"times", "futimens:1:EIO",
                                           "Zelnor: out/src/sub cannot set its times\n"},
                      DirectoryMetadataRow{"permissions", "fchmod:1:EIO",
                                           "Zelnor: out/src/sub cannot set its permissions\n"},
                      DirectoryMetadataRow{"creation time", "fsetxattr:1:EIO",
                                           "Zelnor: out/src/sub cannot set its creation time\n"}),
    rowWhat<DirectoryMetadataRow>);

// A directory that a file is to replace, whose first entry cannot be removed: what could be
// removed is gone, the rest stays.
TEST_F(FaultTest, ReportsADirectoryInTheWayThatCannotBeRemovedWhole) {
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
  EXPECT_EQ(List("."), (std::vector<std::string>{"file", "tree"}));
}

// A subdirectory of a tree that cannot be made: the rest of the tree is still copied.
TEST_F(FaultTest, CopiesTheRestOfATreeWhoseSubdirectoryCannotBeMade) {
  MakeDir("src");
  WriteFile("src/top", "top");
  MakeDir("src/sub");
  WriteFile("src/sub/inner", "inner");
  MakeDir("out");
  RunResult result = Run({"-r", "src", "out"}, Faults("mkdir:2:EACCES"));
  EXPECT_EQ(result.out, "Zelnor: cannot make directory out/src/sub\n");
  EXPECT_EQ(result.err, reason("out/src/sub", EACCES));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(List("out/src"), (std::vector<std::string>{"top"}));
  EXPECT_EQ(ReadFile("out/src/top"), "top");
  EXPECT_EQ(List("."), (std::vector<std::string>{"out", "src"}));
}

// A link to recreate over an existing file, where no link can be made: the file stays, and no
// temporary is left.
TEST_F(FaultTest, KeepsTheOldDestinationOfALinkThatCannotBeMade) {
  MakeLink("somewhere", "link");
  WriteFile("dst", kOld);
  RunResult result = Run({"-d", "link", "dst"}, Faults("symlinkat:1+:EIO"));
  EXPECT_EQ(result.out, "Zelnor: making a symlink somewhere at dst failed\n");
  EXPECT_EQ(result.err, reason("dst", EIO));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(ReadFile("dst"), kOld);
  EXPECT_EQ(List("."), (std::vector<std::string>{"dst", "link"}));
}

// Under -b the copy cannot swap places with the old destination, and its temporary name cannot
// be removed either: the old destination stays, and the name left behind is told.
TEST_F(FaultTest, NamesTheTemporaryOfAFailedCopyThatCannotBeRemoved) {
  WriteFile("src", "new");
  WriteFile("dst", kOld);
  RunResult result = Run({"-b", "src", "dst"}, Faults("rename:1:EIO,unlink:1:EACCES"));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(ReadFile("dst"), kOld);
  const std::vector<std::string> names = List(".");
  ASSERT_EQ(names.size(), 3u);
  const std::string& left = names[0];
  EXPECT_EQ(left.rfind(".zelnor-", 0), 0u) << left;
  EXPECT_EQ(ReadFile(left), "new");
  EXPECT_EQ(result.out, kNotRenamed + ("Zelnor: " + left + " cannot be removed\n"));
  EXPECT_EQ(result.err, reason("dst", EIO) + reason(left, EACCES));
}

struct SignalCase {
  int signal;
  bool named;  // the copy is written under a temporary name, not as an unnamed file
};

void PrintTo(const SignalCase& c, std::ostream* out) {
  *out << strsignal(c.signal) << (c.named ? ", named temporary" : "");
}

std::string signalName(int signal) {
  return signal == SIGKILL   ? "Kill"
         : signal == SIGINT  ? "Interrupt"
         : signal == SIGTERM ? "Terminate"
         : signal == SIGHUP  ? "Hangup"
         : signal == SIGPIPE ? "BrokenPipe"
                             : "Signal" + std::to_string(signal);
}

class SignalMidCopyTest : public FaultFixture, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(SignalMidCopyTest, ASignalMidCopyLeavesTheDestinationAndNoTemporary) {
  const SignalCase& c = GetParam();
  const std::string data = patternedData(kSourceSize, 2);
  WriteFile("src", data);
  WriteFile("dst", kOld);
  // Stopped at its second write, with a megabyte of the copy written.
  std::string faults = std::string(kNoClone) + BY_BUFFER "write:2:stop";
  if (c.named) faults += ",tmpfile:1+:EOPNOTSUPP";
  pid_t pid = Start({"src", "dst"}, dir_, faults);
  ASSERT_GT(pid, 0);
  int status = Wait(pid);
  ASSERT_TRUE(WIFSTOPPED(status)) << "status " << status;
  EXPECT_EQ(List(".").size(), c.named ? 3u : 2u) << "the temporary exists while the copy runs";
  ASSERT_EQ(kill(pid, c.signal), 0);
  if (c.signal != SIGKILL) {
    ASSERT_EQ(kill(pid, SIGCONT), 0);
  }
  status = Wait(pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
  EXPECT_EQ(WTERMSIG(status), c.signal);
  EXPECT_TRUE(sameBytes(ReadFile("dst"), kOld));
  EXPECT_EQ(List("."), (std::vector<std::string>{"dst", "src"}));
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalMidCopyTest,
                         ::testing::Values(SignalCase{SIGKILL, false}, SignalCase{SIGINT, false},
                                           SignalCase{SIGTERM, false}, SignalCase{SIGHUP, false},
                                           SignalCase{SIGPIPE, false}, SignalCase{SIGINT, true},
                                           SignalCase{SIGTERM, true}, SignalCase{SIGHUP, true},
                                           SignalCase{SIGPIPE, true}),
                         [](const ::testing::TestParamInfo<SignalCase>& info) {
                           return signalName(info.param.signal) +
                                  (info.param.named ? "NamedTemporary" : "Unnamed");
                         });

struct IgnoredSignalCase {
  const char* what;
  std::vector<int> ignored;  // when the copier starts
  int signal;                // sent mid-copy
};

const IgnoredSignalCase kIgnoredSignalCases[] = {
    {"nohup: hangup", {SIGHUP}, SIGHUP},
    {"background job: interrupt", {SIGINT, SIGQUIT}, SIGINT},
    {"terminate ignored", {SIGTERM}, SIGTERM},
    {"broken pipe ignored", {SIGPIPE}, SIGPIPE},
    {"nohup: terminate", {SIGHUP}, SIGTERM},
    {"background job: hangup", {SIGINT, SIGQUIT}, SIGHUP},
};

// A row of the table above, staged unnamed or under a temporary name.
struct IgnoredSignalRow {
  const IgnoredSignalCase* signals;
  bool named;
};

void PrintTo(const IgnoredSignalRow& row, std::ostream* out) {
  *out << row.signals->what << (row.named ? ", named temporary" : "");
}

std::vector<IgnoredSignalRow> ignoredSignalRows() {
  std::vector<IgnoredSignalRow> rows;
  for (const IgnoredSignalCase& c : kIgnoredSignalCases)
    for (bool named : {false, true}) rows.push_back({&c, named});
  return rows;
}

class IgnoredSignalTest : public FaultFixture,
                          public ::testing::WithParamInterface<IgnoredSignalRow> {};

// A signal its caller had ignored (nohup, a script's background job) leaves the copier running
// to its end; the others still end it, removing the copy's temporary first.
TEST_P(IgnoredSignalTest, ASignalIgnoredAtTheStartStaysIgnored) {
  const IgnoredSignalCase& c = *GetParam().signals;
  const bool named = GetParam().named;
  const std::string data = patternedData(kSourceSize, 4);
  WriteFile("src", data);
  WriteFile("dst", kOld);
  std::string faults = std::string(kNoClone) + BY_BUFFER "write:2:stop";
  if (named) faults += ",tmpfile:1+:EOPNOTSUPP";
  pid_t pid = Start({"src", "dst"}, dir_, faults, 0, c.ignored);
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
    EXPECT_TRUE(sameBytes(ReadFile("dst"), data));
  } else {
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), c.signal);
    EXPECT_TRUE(sameBytes(ReadFile("dst"), kOld));
  }
  EXPECT_EQ(List("."), (std::vector<std::string>{"dst", "src"}));
}

INSTANTIATE_TEST_SUITE_P(Signals, IgnoredSignalTest, ::testing::ValuesIn(ignoredSignalRows()),
                         [](const ::testing::TestParamInfo<IgnoredSignalRow>& info) {
                           return rowName(info.param.signals->what) +
                                  (info.param.named ? "NamedTemporary" : "Unnamed");
                         });

class BackupSignalTest : public FaultFixture, public ::testing::WithParamInterface<bool> {};

// Under -b the copy and the old destination swap places, and the temporary name then holds the
// old destination until it gets its backup name: a signal at that moment must not remove it.
TEST_P(BackupSignalTest, ASignalAsTheBackupIsMadeKeepsTheOldDestination) {
  const bool named = GetParam();
  WriteFile("src", "new");
  WriteFile("dst", kOld);
  // Stopped right after the swap.
  std::string faults = "rename:1:stop-after";
  if (named) faults += ",tmpfile:1+:EOPNOTSUPP";
  pid_t pid = Start({"-b", "src", "dst"}, dir_, faults);
  ASSERT_GT(pid, 0);
  int status = Wait(pid);
  ASSERT_TRUE(WIFSTOPPED(status)) << "status " << status;
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  ASSERT_EQ(kill(pid, SIGCONT), 0);
  status = Wait(pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_EQ(ReadFile("dst"), "new");
  // The old destination stays under the temporary name it had when the process ended.
  const std::vector<std::string> names = List(".");
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0].rfind(".zelnor-", 0), 0u) << names[0];
  EXPECT_TRUE(sameBytes(ReadFile(names[0]), kOld));
}

INSTANTIATE_TEST_SUITE_P(Staging, BackupSignalTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "NamedTemporary" : "Unnamed";
                         });

}  // namespace
}  // namespace zelnor::test
