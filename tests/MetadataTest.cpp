// Owner, group, permission bits and access ACL travel with every copied file, the set-ID bits
// only to a copy owned as its source was; under -p the creation, modification and access times
// follow, to the nanosecond.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cstdio>
#include <initializer_list>
#include <map>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "TestSupport.h"

namespace zelnor::test {
namespace {

using namespace std::string_literals;

// Setting this attribute also rewrites the file's mode bits, so a test that sets it must take its
// expected mode from the ACL and not from the mode the file was written with.
constexpr const char* kAcl = "system.posix_acl_access";
// Linux has no call that sets a file's birth time, so a copy keeps it here as text: seconds, a
// point and nine digits of nanoseconds.
constexpr const char* kCreationTime = "user.zelnor.crtime";

// ACL entry tags.
constexpr uint16_t kUserObj = 0x01;
// Grants to one named user; of the entries built here, the only kind that carries a real id.
constexpr uint16_t kUser = 0x02;
constexpr uint16_t kGroupObj = 0x04;
// Caps what named users and the owning group get. While an ACL has this entry, the group bits of
// st_mode show the mask and not the owning group's entry.
constexpr uint16_t kMask = 0x10;
constexpr uint16_t kOther = 0x20;
// Fills the id field of entries whose tag already says whom they are for.
constexpr uint32_t kNoId = 0xffffffff;

// A POSIX access ACL in its xattr form: version 2, then per entry its tag, permission bits and
// id, little-endian.
std::string acl(std::initializer_list<std::tuple<uint16_t, uint16_t, uint32_t>> entries) {
  // The s suffix keeps the NUL bytes: built from a plain literal, the string would end after the
  // first byte and the header would be one byte long instead of four.
  std::string value = "\x02\0\0\0"s;
  auto put = [&](uint32_t v, int bytes) {
    // Lowest byte first whatever the machine's own order: id 1000 (0x3e8) becomes e8 03 00 00.
    for (int i = 0; i < bytes; ++i) value.push_back(static_cast<char>(v >> (8 * i)));
  };
  // Entries go out in the order given, eight bytes each, so five of them make 4 + 5 * 8 = 44
  // bytes. The kernel refuses an ACL whose entries are out of order: owner, named users, owning
  // group, mask, others.
  for (const auto& [tag, perm, id] : entries) {
    put(tag, 2);
    put(perm, 2);
    put(id, 4);
  }
  return value;
}

// A pair compares seconds first and nanoseconds only on a tie, which gives timespec the equality
// and order the checks need.
std::pair<long long, long> ns(const struct timespec& t) { return {t.tv_sec, t.tv_nsec}; }

class MetadataTest : public ZelnorTest {
 protected:
  // The source's creation time as text, as its copy must keep it: the source's own kept time,
  // else its birth time, else its modification time.
  std::string CreationText(const std::string& relative) {
    std::map<std::string, std::string> xattrs = Xattrs(relative);
    // A kept time wins even where the file system has a birth time, and is returned letter for
    // letter, so a copy of a copy still shows the first file's creation.
    if (auto kept = xattrs.find(kCreationTime); kept != xattrs.end()) return kept->second;
    struct statx st;
    EXPECT_EQ(statx(AT_FDCWD, Path(relative).c_str(), AT_SYMLINK_NOFOLLOW,
                    STATX_BASIC_STATS | STATX_BTIME, &st),
              0);
    // A file system without birth times leaves STATX_BTIME out of stx_mask, and stx_btime then
    // means nothing.
    const struct statx_timestamp& t = (st.stx_mask & STATX_BTIME) ? st.stx_btime : st.stx_mtime;
    char text[48];
    // The padding to nine digits matters: 7 nanoseconds must read .000000007, as .7 would be 700
    // million of them.
    std::snprintf(text, sizeof text, "%lld.%09u", static_cast<long long>(t.tv_sec), t.tv_nsec);
    return text;
  }
};

// One file to copy; what serves as its name, its content and its label in test output.
struct OwnerCase {
  const char* what;
  uid_t uid;
  gid_t gid;
  mode_t mode;
};

// GoogleTest finds this by argument type and prints the label instead of the struct's raw bytes.
void PrintTo(const OwnerCase& c, std::ostream* out) { *out << c.what; }

class OwnerTest : public MetadataTest, public ::testing::WithParamInterface<OwnerCase> {};

TEST_P(OwnerTest, OwnerGroupAndEveryModeBitArriveAsRoot) {
  REQUIRE_ROOT("gives files to other users");
  const OwnerCase& c = GetParam();
  MakeDir("out");
  WriteFile(c.what, c.what);
  Chown(c.what, c.uid, c.gid);
  ASSERT_EQ(chmod(Path(c.what).c_str(), c.mode), 0);  // after the owner, which clears set-ID

  // The directory out exists already, so the copy lands inside it under the source's name.
  RunResult result = Run({c.what, "out"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  struct stat st = Lstat("out/"s + c.what);
  EXPECT_EQ(st.st_uid, c.uid);
  EXPECT_EQ(st.st_gid, c.gid);
  // 07777 cuts off the file type and keeps the set-ID and sticky bits beside the nine permission
  // bits.
  EXPECT_EQ(st.st_mode & 07777, c.mode);
  // Even the copy with mode 0000 can be read here, since the test runs as root.
  EXPECT_EQ(ReadFile("out/"s + c.what), c.what);
}

// Owner and group differ in most rows, so a copier that swapped them or set only one would be
// caught; the modes cover both set-ID bits, the sticky bit and no permission at all.
INSTANTIATE_TEST_SUITE_P(Files, OwnerTest,
                         ::testing::Values(OwnerCase{"setid", 1234, 5678, 06755},
                                           OwnerCase{"sticky", 0, 0, 01644},
                                           OwnerCase{"private", kNobody, 100, 0600},
                                           OwnerCase{"none", 4321, 4321, 0000},
                                           OwnerCase{"setgid", 1, 2, 02711}),
                         rowWhat<OwnerCase>);

// mode is what the source has and expected what the copy must end up with, made by a user who
// cannot give files away.
struct SetIdCase {
  const char* what;
  uid_t uid;
  gid_t gid;
  mode_t mode;
  mode_t expected;
};

void PrintTo(const SetIdCase& c, std::ostream* out) { *out << c.what; }

class UnprivilegedSetIdTest : public MetadataTest,
                              public ::testing::WithParamInterface<SetIdCase> {};

TEST_P(UnprivilegedSetIdTest, UnprivilegedCopyOfAnotherUsersSetIdFileHasNoSetIdBits) {
  REQUIRE_ROOT("runs the copier as another user");
  const SetIdCase& c = GetParam();
  MakeDir("out");
  // The copier runs as nobody and could not create a file in a directory that root owns.
  Chown("out", kNobody, kNogroup);
  WriteFile(c.what, c.what);
  Chown(c.what, c.uid, c.gid);
  ASSERT_EQ(chmod(Path(c.what).c_str(), c.mode), 0);

  RunResult result = Run({c.what, "out"}, {.uid = kNobody});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  struct stat st = Lstat("out/"s + c.what);
  // The copy belongs to whoever ran the copier, whatever the source's owner; a set-ID bit carried
  // over would therefore lend out the wrong identity.
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_EQ(st.st_gid, kNogroup);
  EXPECT_EQ(st.st_mode & 07777, c.expected);
  EXPECT_EQ(ReadFile("out/"s + c.what), c.what);
}

// A wrong group is enough to lose the bit: the foreign-group row has the right owner, but its
// group 0 is not the copy's, so 02775 becomes 0775. The sources of other owners are readable by
// everyone, so nobody can open them.
INSTANTIATE_TEST_SUITE_P(Files, UnprivilegedSetIdTest,
                         ::testing::Values(SetIdCase{"root-setuid", 0, 0, 04755, 0755},
                                           SetIdCase{"foreign-group-setgid", kNobody, 0, 02775,
                                                     0775},
                                           SetIdCase{"root-both", 0, 0, 06705, 0705},
                                           // its own file: nothing to take away
                                           SetIdCase{"own-both", kNobody, kNogroup, 06750, 06750}),
                         rowWhat<SetIdCase>);

TEST_F(MetadataTest, AccessAclArrivesWithItsMaskAsTheGroupBits) {
  // Shared with user 1000 for reading and writing; the owning group has nothing.
  const std::string shared = acl({{kUserObj, 06, kNoId},
                                  {kUser, 06, 1000},
                                  {kGroupObj, 0, kNoId},
                                  {kMask, 06, kNoId},
                                  {kOther, 0, kNoId}});
  WriteFile("source", "data", 0600);
  SetXattr("source", kAcl, shared);
  // Shows that the ACL took hold: the file was written 0600, and the mask 06 now stands in the
  // group bits although the owning group's entry is 0.
  ASSERT_EQ(Lstat("source").st_mode & 07777, 0660u);

  RunResult result = Run({"source", "copy"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  // Comparing the whole maps also catches an attribute the copier added of its own accord.
  EXPECT_EQ(Xattrs("copy"), Xattrs("source"));
  EXPECT_EQ(Lstat("copy").st_mode & 07777, 0660u);
}

// A command line and the path of the one file to look at afterwards.
struct InheritedAclCase {
  std::vector<std::string> args;
  const char* copy;
};

void PrintTo(const InheritedAclCase& c, std::ostream* out) {
  *out << ::testing::PrintToString(c.args);
}

class InheritedAclTest : public MetadataTest,
                         public ::testing::WithParamInterface<InheritedAclCase> {};

TEST_P(InheritedAclTest, FileWithoutAclKeepsNoneInheritedFromTheDestination) {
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
  // From here on the kernel gives each file created in dst an access ACL derived from this one, so
  // the copier has to take it off again.
  SetXattr("dst", "system.posix_acl_default", inherited);
  RunResult result = Run(GetParam().args);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  // Looks for the access ACL alone, as a file has no default ACL.
  EXPECT_EQ(Xattrs(GetParam().copy).count(kAcl), 0u);
  EXPECT_EQ(Lstat(GetParam().copy).st_mode & 07777, 0640u);
}

// Covers a copy into the directory, one to a new name under -p, and one a level deeper: dst/tree
// is itself created under dst, so the default ACL can be handed down through it.
INSTANTIATE_TEST_SUITE_P(
    Copies, InheritedAclTest,
    ::testing::Values(InheritedAclCase{{"source", "dst"}, "dst/source"},
                      InheritedAclCase{{"-p", "source", "dst/named"}, "dst/named"},
                      InheritedAclCase{{"-r", "tree", "dst"}, "dst/tree/inner"}),
    [](const ::testing::TestParamInfo<InheritedAclCase>& info) {
      // These rows have no label, so the test's name is made from the arguments.
      return argsName(info.param.args);
    });

TEST_F(MetadataTest, AclTheDestinationCannotHoldLeavesTheOwningGroupItsOwnBits) {
  ScopedMount fs(Path("fs"), "ramfs");  // no xattrs, so no ACLs
  // Mounting takes privileges the test may lack, which says nothing about the copier.
  if (!fs.Mounted()) GTEST_SKIP() << "cannot mount a ramfs here";
  const std::string shared = acl({{kUserObj, 06, kNoId},
                                  {kUser, 07, 1000},
                                  {kGroupObj, 04, kNoId},
                                  {kMask, 07, kNoId},
                                  {kOther, 0, kNoId}});
  WriteFile("source", "data", 0600);
  SetXattr("source", kAcl, shared);
  // The group digit 7 is the mask; the owning group itself may only read.
  ASSERT_EQ(Lstat("source").st_mode & 07777, 0670u);

  RunResult result = Run({"source", "fs/copy"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(ReadFile("fs/copy"), "data");
  // Without an ACL the group bits speak for the owning group again. Carrying 0670 over as it
  // stands would raise that group from reading to everything, so the copy gets its own entry under
  // the mask, 04 & 07 = 04, and the mode is 0640.
  EXPECT_EQ(Lstat("fs/copy").st_mode & 07777, 0640u);
}

TEST_F(MetadataTest, CopyWithoutPreserveGetsFreshTimes) {
  const struct timespec atime = {1000000000, 111111111};
  const struct timespec mtime = {1100000000, 222222222};
  WriteFile("source", "data");
  SetXattr("source", kCreationTime, "900000000.333333333");
  // Set last, because writing the data moves the modification time.
  SetTimes("source", atime, mtime);

  RunResult result = Run({"source", "copy"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  struct stat st = Lstat("copy");
  // Both times are held against mtime, the later of the source's two, so neither of the source's
  // times could pass for a fresh one.
  EXPECT_GT(ns(st.st_mtim), ns(mtime));
  EXPECT_GT(ns(st.st_atim), ns(mtime));
  // Other user attributes travel without -p, but this one is a time and must stay behind with the
  // rest.
  EXPECT_EQ(Xattrs("copy").count(kCreationTime), 0u);
}

// One source file to copy under -p, by root or by an ordinary user.
struct PreserveCase {
  const char* what;
  const char* creation;  // the kept creation time; nullptr: the file system's
  mode_t mode;
  uid_t user;  // who copies, and owns the source and the destination directory
};

void PrintTo(const PreserveCase& c, std::ostream* out) { *out << c.what; }

class PreserveTest : public MetadataTest, public ::testing::WithParamInterface<PreserveCase> {};

TEST_P(PreserveTest, PreserveGivesAllThreeTimesToTheNanosecond) {
  REQUIRE_ROOT("runs the copier as another user");
  const PreserveCase& c = GetParam();
  // The access time is older than the modification time, so reading the data moves it
  // (relatime): the copy must get the time from before the read.
  const struct timespec atime = {1000000000, 123456789};
  // Lies beyond 2147483647, the last second a signed 32-bit time can hold, so a time narrowed on
  // the way shows up.
  const struct timespec mtime = {4200000000, 987654321};
  std::string source = "source-"s + c.what;
  std::string out = "out-"s + c.what;
  WriteFile(source, "data", c.mode);
  SetXattr(source, "user.zelnr.title", "CSTRtitle");
  // With no kept time set, CreationText falls back to the birth or modification time and the
  // copier must do the same.
  if (c.creation) SetXattr(source, kCreationTime, c.creation);
  // The copier runs as this user, and a source of mode 0400 can be read by its owner alone.
  Chown(source, c.user, c.user);
  MakeDir(out);
  Chown(out, c.user, c.user);
  SetTimes(source, atime, mtime);
  // Worked out after SetTimes, since it may fall back on the modification time, and before the
  // run.
  std::string creation = CreationText(source);

  RunResult result = Run({"-p", source, out + "/copy"}, {.uid = c.user});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  struct stat st = Lstat(out + "/copy");
  EXPECT_EQ(ns(st.st_mtim), ns(mtime));
  // Nothing above reads the copy's data, which could itself move the access time being checked.
  EXPECT_EQ(ns(st.st_atim), ns(atime));
  EXPECT_EQ(st.st_mode & 07777, c.mode);
  EXPECT_EQ(st.st_uid, c.user);
  std::map<std::string, std::string> xattrs = Xattrs(out + "/copy");
  EXPECT_EQ(xattrs[kCreationTime], creation);
  EXPECT_EQ(xattrs["user.zelnr.title"], "CSTRtitle");
  // The two lookups above insert any missing key, so this count checks only that nothing else came
  // along.
  EXPECT_EQ(xattrs.size(), 2u);
}

// The kept row has leading zeros in its nanoseconds and before-epoch a negative second. The
// read-only rows run as nobody because user attributes can be written only with write permission,
// which root does not need: the copier must set them before it takes that permission away.
INSTANTIATE_TEST_SUITE_P(Files, PreserveTest,
                         ::testing::Values(PreserveCase{"birth", nullptr, 0644, 0},
                                           PreserveCase{"kept", "4102444800.000000007", 0644, 0},
                                           PreserveCase{"before-epoch", "-1.500000000", 0644, 0},
                                           PreserveCase{"read-only", "1234567890.123456789", 0444,
                                                        kNobody},
                                           PreserveCase{"read-only-birth", nullptr, 0400, kNobody}),
                         rowWhat<PreserveCase>);

// What a directory the copy made carries under -p, and without it.
class DirectoryMetadataTest : public MetadataTest {
 protected:
  // Older than kModification, so that under relatime listing a source directory moves its access
  // time and a copier that asks too late is caught.
  static constexpr struct timespec kAccess = {1000000000, 123456789};
  static constexpr struct timespec kModification = {1200000000, 987654321};

  // A tree of directories with metadata of every kind: "shared" (set-group-ID, a default ACL,
  // a plain and a typed attribute, a trusted xattr), "sticky", "readonly" (holding a file) and
  // "foreign" (another user's, set-group-ID), all owned by owner unless said otherwise.
  void MakeSource(uid_t owner, gid_t group) {
    MakeDir("src");
    MakeDir("src/shared");
    SetXattr("src/shared", "system.posix_acl_default", defaultAcl());
    SetXattr("src/shared", "user.comment", "a shared directory");
    SetXattr("src/shared", "user.zelnr.title", std::string("SMIM", 4) + "text/plain");
    // Trusted attributes take root to write, so every test that builds this tree requires root,
    // whoever then runs the copier.
    SetXattr("src/shared", "trusted.zelnor-test", "root only");
    MakeDir("src/sticky");
    MakeDir("src/readonly");
    WriteFile("src/readonly/f", "f", 0444);
    MakeDir("src/foreign");
    Chown("src/foreign", 1234, 5678);
    ASSERT_EQ(chmod(Path("src/foreign").c_str(), 02775), 0);
    // The foreign directory is left out and keeps the owner it got above.
    for (const char* dir : {"src/shared", "src/sticky", "src/readonly", "src"})
      Chown(dir, owner, group);
    Chown("src/readonly/f", owner, group);
    ASSERT_EQ(chmod(Path("src/shared").c_str(), 02775), 0);
    ASSERT_EQ(chmod(Path("src/sticky").c_str(), 01777), 0);
    ASSERT_EQ(chmod(Path("src/readonly").c_str(), 0555), 0);
    // Times come last, as creating an entry moves the modification time of the directory that
    // holds it.
    for (const char* dir : {"src/shared", "src/sticky", "src/readonly", "src/foreign", "src"})
      SetTimes(dir, kAccess, kModification);
  }

  static std::string defaultAcl() {
    return acl({{kUserObj, 07, kNoId},
                {kUser, 07, 1000},
                {kGroupObj, 05, kNoId},
                {kMask, 07, kNoId},
                {kOther, 05, kNoId}});
  }

  // The node's xattrs but the kept creation time.
  std::map<std::string, std::string> XattrsButCreationTime(const std::string& relative) {
    // The copy gains a kept creation time that its source lacks; without it the two maps can be
    // compared whole.
    std::map<std::string, std::string> xattrs = Xattrs(relative);
    xattrs.erase(kCreationTime);
    return xattrs;
  }
};

TEST_F(DirectoryMetadataTest, MadeDirectoryGetsWhatAFileGetsAsRoot) {
  REQUIRE_ROOT("gives directories away and writes trusted xattrs");
  MakeSource(0, 0);
  MakeDir("out");
  RunResult result = Run({"-a", "src", "out"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  // The empty name stands for src itself, the root of the copied tree.
  for (const char* dir : {"shared", "sticky", "readonly", "foreign", ""}) {
    std::string source = "src/"s + dir, copy = "out/src/"s + dir;
    SCOPED_TRACE(source);
    struct stat from = Lstat(source), to = Lstat(copy);
    EXPECT_EQ(to.st_mode, from.st_mode);
    EXPECT_EQ(to.st_uid, from.st_uid);
    EXPECT_EQ(to.st_gid, from.st_gid);
    EXPECT_EQ(XattrsButCreationTime(copy), Xattrs(source));
    // The source has no kept time, so this is its birth time, or its modification time where there
    // is none.
    EXPECT_EQ(Xattrs(copy)[kCreationTime], CreationText(source));
    EXPECT_EQ(ns(to.st_mtim), ns(kModification));
    // The checks read only status and attributes: listing the copy first could move its access
    // time.
    EXPECT_EQ(ns(to.st_atim), ns(kAccess));
  }
  EXPECT_EQ(ReadFile("out/src/readonly/f"), "f");
}

TEST_F(DirectoryMetadataTest, OrdinaryUserPassesOverWhatItMayNotSet) {
  REQUIRE_ROOT("gives directories away and runs the copier as nobody");
  MakeSource(kNobody, kNogroup);
  MakeDir("out");
  Chown("out", kNobody, kNogroup);
  RunResult result = Run({"-a", "src", "out"}, {.uid = kNobody, .gid = kNogroup});
  // Success with no message also covers the order of work: nobody cannot create f in a directory
  // that is already 0555, so the readonly copy must get its mode after its content.
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  struct Expected {
    const char* dir;
    mode_t mode;
  };
  // Another user's directory keeps no set-group-ID bit in a copy it does not own.
  for (const Expected& e : {Expected{"shared", 02775},
                            {"sticky", 01777},
                            {"readonly", 0555},
                            {"foreign", 0775},
                            {"", 0755}}) {
    std::string source = "src/"s + e.dir, copy = "out/src/"s + e.dir;
    SCOPED_TRACE(source);
    struct stat to = Lstat(copy);
    EXPECT_EQ(to.st_mode & 07777, e.mode);
    EXPECT_EQ(to.st_uid, kNobody);
    EXPECT_EQ(to.st_gid, kNogroup);
    std::map<std::string, std::string> expected = Xattrs(source);
    // The test reads the source as root and so sees this attribute; for directories without it the
    // erase does nothing.
    expected.erase("trusted.zelnor-test");  // out of an ordinary user's reach
    EXPECT_EQ(XattrsButCreationTime(copy), expected);
    EXPECT_EQ(ns(to.st_mtim), ns(kModification));
  }
}

TEST_F(DirectoryMetadataTest, WithoutPreserveADirectoryGetsTheModeMkdirGives) {
  REQUIRE_ROOT("gives directories away");
  MakeSource(1000, 1000);
  MakeDir("out");
  RunResult result = Run({"-r", "src", "out"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  struct Expected {
    const char* dir;
    mode_t mode;
  };
  // The mask can be read only by setting another, so it is set to 0 for a moment and put straight
  // back.
  mode_t mask = umask(0);
  umask(mask);
  for (const Expected& e :
       {Expected{"shared", 0775}, {"sticky", 01777}, {"readonly", 0555}, {"foreign", 0775}}) {
    std::string copy = "out/src/"s + e.dir;
    SCOPED_TRACE(copy);
    struct stat to = Lstat(copy);
    // With a mask of 022, 0775 becomes 0755 and 01777 becomes 01755. The set-group-ID bit of
    // shared and foreign is gone already, as mkdir does not take it from the mode it is given.
    EXPECT_EQ(to.st_mode & 07777, e.mode & ~mask);
    EXPECT_EQ(to.st_uid, 0u);
    EXPECT_EQ(to.st_gid, 0u);
    // Not even the default ACL or the creation time comes along without -p.
    EXPECT_EQ(Xattrs(copy), (std::map<std::string, std::string>{}));
  }
}

TEST_F(DirectoryMetadataTest, MadeDirectoryKeepsNoAclInheritedFromTheDestination) {
  REQUIRE_ROOT("gives directories away and writes trusted xattrs");
  MakeSource(0, 0);
  MakeDir("out");
  // Directories created in out now start with both an access ACL and a default ACL taken from this
  // one.
  SetXattr("out", "system.posix_acl_default", defaultAcl());
  RunResult result = Run({"-a", "src", "out"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  for (const char* dir : {"shared", "sticky", "readonly", ""}) {
    std::string source = "src/"s + dir, copy = "out/src/"s + dir;
    SCOPED_TRACE(source);
    // Sources other than shared have no ACL, so a leftover shows as an extra entry. The default
    // ACL of shared equals the inherited one, so there only a leftover access ACL can show.
    EXPECT_EQ(XattrsButCreationTime(copy), Xattrs(source));
    EXPECT_EQ(Lstat(copy).st_mode, Lstat(source).st_mode);
  }
}

// A command line and where its copy of the tool ends up.
struct CapabilityCase {
  std::vector<std::string> args;
  const char* copy;
};

void PrintTo(const CapabilityCase& c, std::ostream* out) { *out << c.copy; }

class CapabilityTest : public MetadataTest, public ::testing::WithParamInterface<CapabilityCase> {};

TEST_P(CapabilityTest, CapabilityOutlivesTheChangeOfOwner) {
  REQUIRE_ROOT("gives a file away and sets a capability");
  const CapabilityCase& c = GetParam();
  // cap_net_bind_service=ep, as the capability tools write it.
  const std::string capability = "\x01\0\0\x02\0\x04\0\0\0\0\0\0\0\0\0\0\0\0\0\0"s;
  WriteFile("tool", "#!/bin/sh\n", 0755);
  Chown("tool", 1000, 1000);
  // Set after Chown, because the kernel drops a file's capability when its owner changes. The
  // copier meets the same rule: it must give the copy to user 1000 first and write the capability
  // afterwards.
  SetXattr("tool", "security.capability", capability);
  MakeDir("archive");
  RunResult result = Run(c.args);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  struct stat st = Lstat(c.copy);
  EXPECT_EQ(st.st_uid, 1000u);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // A lost capability reads as an empty string here and fails the comparison.
  EXPECT_EQ(Xattrs(c.copy)["security.capability"], capability);
}

// The first row has no option at all: owner and capability must arrive without -p too.
INSTANTIATE_TEST_SUITE_P(
    Copies, CapabilityTest,
    ::testing::Values(CapabilityCase{{"tool", "plain"}, "plain"},
                      CapabilityCase{{"-a", "tool", "archive"}, "archive/tool"}),
    [](const ::testing::TestParamInfo<CapabilityCase>& info) { return argsName(info.param.args); });

TEST_F(MetadataTest, TrustedXattrTravelsForRootAndIsPassedOverForOthers) {
  REQUIRE_ROOT("writes trusted xattrs and runs the copier as nobody");
  WriteFile("file", "data", 0644);
  Chown("file", kNobody, kNogroup);
  SetXattr("file", "trusted.zelnor-test", "root only");
  MakeDir("out");
  Chown("out", kNobody, kNogroup);
  RunResult asRoot = Run({"file", "by-root"});
  EXPECT_EQ(asRoot.status, 0);
  EXPECT_EQ(asRoot.out, "");
  EXPECT_EQ(Xattrs("by-root")["trusted.zelnor-test"], "root only");
  // The same file, now copied by its owner, who can neither see nor set trusted attributes; that
  // must not count as a failure.
  RunResult asNobody = Run({"-p", "file", "out"}, {.uid = kNobody, .gid = kNogroup});
  EXPECT_EQ(asNobody.status, 0);
  EXPECT_EQ(asNobody.out, "");
  // The test itself looks as root, so the attribute would be visible here if it had been copied.
  EXPECT_EQ(Xattrs("out/file").count("trusted.zelnor-test"), 0u);
  EXPECT_EQ(ReadFile("out/file"), "data");
}

}  // namespace
}  // namespace zelnor::test
