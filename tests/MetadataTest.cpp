// Owner, group, permission bits and access ACL travel with every copied file, the set-ID bits
// only to a copy owned as its source was; under -p the creation, modification and access times
// follow, to the nanosecond.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cstdio>
#include <initializer_list>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "TestSupport.h"

namespace zelnor::test {
namespace {

using namespace std::string_literals;

constexpr const char* kAcl = "system.posix_acl_access";
constexpr const char* kCreationTime = "user.zelnor.crtime";

// ACL entry tags.
constexpr uint16_t kUserObj = 0x01;
constexpr uint16_t kUser = 0x02;
constexpr uint16_t kGroupObj = 0x04;
constexpr uint16_t kMask = 0x10;
constexpr uint16_t kOther = 0x20;
constexpr uint32_t kNoId = 0xffffffff;

// A POSIX access ACL in its xattr form: version 2, then per entry its tag, permission bits and
// id, little-endian.
std::string acl(std::initializer_list<std::tuple<uint16_t, uint16_t, uint32_t>> entries) {
  std::string value = "\x02\0\0\0"s;
  auto put = [&](uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) value.push_back(static_cast<char>(v >> (8 * i)));
  };
  for (const auto& [tag, perm, id] : entries) {
    put(tag, 2);
    put(perm, 2);
    put(id, 4);
  }
  return value;
}

std::pair<long long, long> ns(const struct timespec& t) { return {t.tv_sec, t.tv_nsec}; }

class MetadataTest : public ZelnorTest {
 protected:
  // The source's creation time as text, as its copy must keep it: the source's own kept time,
  // else its birth time, else its modification time.
  std::string CreationText(const std::string& relative) {
    std::map<std::string, std::string> xattrs = Xattrs(relative);
    if (auto kept = xattrs.find(kCreationTime); kept != xattrs.end()) return kept->second;
    struct statx st;
    EXPECT_EQ(statx(AT_FDCWD, Path(relative).c_str(), AT_SYMLINK_NOFOLLOW,
                    STATX_BASIC_STATS | STATX_BTIME, &st),
              0);
    const struct statx_timestamp& t = (st.stx_mask & STATX_BTIME) ? st.stx_btime : st.stx_mtime;
    char text[48];
    std::snprintf(text, sizeof text, "%lld.%09u", static_cast<long long>(t.tv_sec), t.tv_nsec);
    return text;
  }
};

TEST_F(MetadataTest, OwnerGroupAndEveryModeBitArriveAsRoot) {
  REQUIRE_ROOT("gives files to other users");
  struct Case {
    const char* name;
    uid_t uid;
    gid_t gid;
    mode_t mode;
  };
  const Case cases[] = {
      {"setid", 1234, 5678, 06755}, {"sticky", 0, 0, 01644}, {"private", kNobody, 100, 0600},
      {"none", 4321, 4321, 0000},   {"setgid", 1, 2, 02711},
  };
  MakeDir("out");
  std::vector<std::string> args;
  for (const Case& c : cases) {
    WriteFile(c.name, c.name);
    Chown(c.name, c.uid, c.gid);
    ASSERT_EQ(chmod(Path(c.name).c_str(), c.mode), 0);  // after the owner, which clears set-ID
    args.push_back(c.name);
  }
  args.push_back("out");

  RunResult result = Run(args);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  for (const Case& c : cases) {
    struct stat st = Lstat("out/"s + c.name);
    EXPECT_EQ(st.st_uid, c.uid) << c.name;
    EXPECT_EQ(st.st_gid, c.gid) << c.name;
    EXPECT_EQ(st.st_mode & 07777, c.mode) << c.name;
    EXPECT_EQ(ReadFile("out/"s + c.name), c.name);
  }
}

TEST_F(MetadataTest, UnprivilegedCopyOfAnotherUsersSetIdFileHasNoSetIdBits) {
  REQUIRE_ROOT("runs the copier as another user");
  struct Case {
    const char* name;
    uid_t uid;
    gid_t gid;
    mode_t mode;
    mode_t expected;
  };
  const Case cases[] = {
      {"root-setuid", 0, 0, 04755, 0755},
      {"foreign-group-setgid", kNobody, 0, 02775, 0775},
      {"root-both", 0, 0, 06705, 0705},
      {"own-both", kNobody, kNogroup, 06750, 06750},  // its own file: nothing to take away
  };
  MakeDir("out");
  Chown("out", kNobody, kNogroup);
  std::vector<std::string> args;
  for (const Case& c : cases) {
    WriteFile(c.name, c.name);
    Chown(c.name, c.uid, c.gid);
    ASSERT_EQ(chmod(Path(c.name).c_str(), c.mode), 0);
    args.push_back(c.name);
  }
  args.push_back("out");

  RunResult result = Run(args, {.uid = kNobody});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  for (const Case& c : cases) {
    struct stat st = Lstat("out/"s + c.name);
    EXPECT_EQ(st.st_uid, kNobody) << c.name;
    EXPECT_EQ(st.st_gid, kNogroup) << c.name;
    EXPECT_EQ(st.st_mode & 07777, c.expected) << c.name;
    EXPECT_EQ(ReadFile("out/"s + c.name), c.name);
  }
}

TEST_F(MetadataTest, AccessAclArrivesWithItsMaskAsTheGroupBits) {
  // Shared with user 1000 for reading and writing; the owning group has nothing.
  const std::string shared = acl({{kUserObj, 06, kNoId},
                                  {kUser, 06, 1000},
                                  {kGroupObj, 0, kNoId},
                                  {kMask, 06, kNoId},
                                  {kOther, 0, kNoId}});
  WriteFile("source", "data", 0600);
  SetXattr("source", kAcl, shared);
  ASSERT_EQ(Lstat("source").st_mode & 07777, 0660u);

  RunResult result = Run({"source", "copy"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(Xattrs("copy"), Xattrs("source"));
  EXPECT_EQ(Lstat("copy").st_mode & 07777, 0660u);
}

TEST_F(MetadataTest, FileWithoutAclKeepsNoneInheritedFromTheDestination) {
  // The destination directory hands every new file an ACL that gives user 1000 everything.
  const std::string inherited = acl({{kUserObj, 07, kNoId},
                                     {kUser, 07, 1000},
                                     {kGroupObj, 05, kNoId},
                                     {kMask, 07, kNoId},
                                     {kOther, 05, kNoId}});
  WriteFile("source", "data", 0640);
  MakeDir("tree");
  WriteFile("tree/inner", "more", 0640);
  MakeDir("dst");
  SetXattr("dst", "system.posix_acl_default", inherited);
  const std::vector<std::string> cases[] = {{"source", "dst"}, {"-p", "source", "dst/named"}};
  for (const std::vector<std::string>& args : cases) {
    RunResult result = Run(args);
    EXPECT_EQ(result.status, 0) << args.back();
    EXPECT_EQ(result.out, "");
  }
  RunResult tree = Run({"-r", "tree", "dst"});
  EXPECT_EQ(tree.status, 0);
  for (const char* copy : {"dst/source", "dst/named", "dst/tree/inner"}) {
    EXPECT_EQ(Xattrs(copy).count(kAcl), 0u) << copy;
    EXPECT_EQ(Lstat(copy).st_mode & 07777, 0640u) << copy;
  }
}

TEST_F(MetadataTest, AclTheDestinationCannotHoldLeavesTheOwningGroupItsOwnBits) {
  ScopedMount fs(Path("fs"), "ramfs");  // no xattrs, so no ACLs
  if (!fs.Mounted()) GTEST_SKIP() << "cannot mount a ramfs here";
  const std::string shared = acl({{kUserObj, 06, kNoId},
                                  {kUser, 07, 1000},
                                  {kGroupObj, 04, kNoId},
                                  {kMask, 07, kNoId},
                                  {kOther, 0, kNoId}});
  WriteFile("source", "data", 0600);
  SetXattr("source", kAcl, shared);
  ASSERT_EQ(Lstat("source").st_mode & 07777, 0670u);

  RunResult result = Run({"source", "fs/copy"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(ReadFile("fs/copy"), "data");
  EXPECT_EQ(Lstat("fs/copy").st_mode & 07777, 0640u);
}

TEST_F(MetadataTest, CopyWithoutPreserveGetsFreshTimes) {
  const struct timespec atime = {1000000000, 111111111};
  const struct timespec mtime = {1100000000, 222222222};
  WriteFile("source", "data");
  SetXattr("source", kCreationTime, "900000000.333333333");
  SetTimes("source", atime, mtime);

  RunResult result = Run({"source", "copy"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  struct stat st = Lstat("copy");
  EXPECT_GT(ns(st.st_mtim), ns(mtime));
  EXPECT_GT(ns(st.st_atim), ns(mtime));
  EXPECT_EQ(Xattrs("copy").count(kCreationTime), 0u);
}

TEST_F(MetadataTest, PreserveGivesAllThreeTimesToTheNanosecond) {
  REQUIRE_ROOT("runs the copier as another user");
  struct Case {
    const char* name;
    const char* creation;  // the kept creation time; nullptr: the file system's
    mode_t mode;
    uid_t user;            // who copies, and owns the source and the destination directory
  };
  const Case cases[] = {
      {"birth", nullptr, 0644, 0},
      {"kept", "4102444800.000000007", 0644, 0},
      {"before-epoch", "-1.500000000", 0644, 0},
      {"read-only", "1234567890.123456789", 0444, kNobody},
      {"read-only-birth", nullptr, 0400, kNobody},
  };
  // The access time is older than the modification time, so reading the data moves it
  // (relatime): the copy must get the time from before the read.
  const struct timespec atime = {1000000000, 123456789};
  const struct timespec mtime = {4200000000, 987654321};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string source = "source-"s + c.name;
    std::string out = "out-"s + c.name;
    WriteFile(source, "data", c.mode);
    SetXattr(source, "user.haiku.title", "CSTRtitle");
    if (c.creation) SetXattr(source, kCreationTime, c.creation);
    Chown(source, c.user, c.user);
    MakeDir(out);
    Chown(out, c.user, c.user);
    SetTimes(source, atime, mtime);
    std::string creation = CreationText(source);

    RunResult result = Run({"-p", source, out + "/copy"}, {.uid = c.user});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    struct stat st = Lstat(out + "/copy");
    EXPECT_EQ(ns(st.st_mtim), ns(mtime));
    EXPECT_EQ(ns(st.st_atim), ns(atime));
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(st.st_uid, c.user);
    std::map<std::string, std::string> xattrs = Xattrs(out + "/copy");
    EXPECT_EQ(xattrs[kCreationTime], creation);
    EXPECT_EQ(xattrs["user.haiku.title"], "CSTRtitle");
    EXPECT_EQ(xattrs.size(), 2u);
  }
}

}  // namespace
}  // namespace zelnor::test
