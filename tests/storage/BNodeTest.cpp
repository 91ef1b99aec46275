// The node classes on real files: attributes listed, read and written in their xattr format, the
// creation time kept in its reserved xattr, and each time set without touching the other.
#include "storage/BNode.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "AttributeValues.h"
#include "TestSupport.h"
#include "storage/BFile.h"

namespace zelnor {
namespace {

using test::kLong;
using test::kMime;
using test::kPlain;
using test::kRaw;
using test::typedValue;

using namespace std::string_literals;

// A time as seconds and nanoseconds, for comparing and printing.
std::pair<long long, long> ns(const struct timespec& t) { return {t.tv_sec, t.tv_nsec}; }

using Listing = std::map<std::string, std::pair<uint32_t, std::string>>;

// The helpers come in two kinds. SetRaw and RawXattrs use the system calls directly and show what
// lies on disk; Attributes and WriteAll go through the node classes. Tests set up with one kind
// and check with the other, so an error made the same way in reading and writing does not cancel
// out.
class BNodeTest : public test::TemporaryDirectoryTest {
 protected:
  void TearDown() override {
    // Mounts come off before the base class's teardown, because a directory that is still a mount
    // point cannot be removed. MNT_DETACH works even while a file on the mount is open.
    for (const std::string& mount : mounts_)
      EXPECT_EQ(umount2(mount.c_str(), MNT_DETACH), 0) << mount << ": " << std::strerror(errno);
    TemporaryDirectoryTest::TearDown();
  }

  std::string MakeFile(const std::string& name) {
    std::string path = dir_ + "/" + name;
    // Creates the file, or empties one that is already there. The checks are EXPECT because an
    // ASSERT cannot be used in a function that returns a value, so the path is returned even after
    // a failure.
    FILE* file = std::fopen(path.c_str(), "w");
    EXPECT_NE(file, nullptr) << path;
    if (file) {
      EXPECT_EQ(std::fclose(file), 0);
    }
    return path;
  }

  // A fresh ramfs, which keeps no birth time and no xattrs; false where mounting is not allowed.
  bool MountRamfs(const std::string& name) {
    std::string path = dir_ + "/" + name;
    if (mkdir(path.c_str(), 0755) != 0) return false;
    if (mount("ramfs", path.c_str(), "ramfs", 0, nullptr) != 0) return false;
    // Recorded after the mount has succeeded, so that TearDown unmounts nothing that was not
    // mounted.
    mounts_.push_back(path);
    return true;
  }

  static void SetRaw(const std::string& path, const std::string& name, const std::string& value) {
    // Flags of 0 create the xattr or replace it. A failed ASSERT leaves this helper but not the
    // test that called it.
    ASSERT_EQ(lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0), 0)
        << name << ": " << std::strerror(errno);
  }

  // Every xattr of the file, of every namespace.
  static std::map<std::string, std::string> RawXattrs(const std::string& path) {
    std::map<std::string, std::string> result;
    // Linux limits both the list of names and a single value to 65536 bytes, so neither buffer
    // here can be too small.
    std::vector<char> names(65536);
    ssize_t size = llistxattr(path.c_str(), names.data(), names.size());
    EXPECT_GE(size, 0) << path << ": " << std::strerror(errno);
    // The names lie one after another, each ended by a null byte, so a step is the name's length
    // plus one. After a failed listing size is -1 and the loop does not run.
    for (ssize_t at = 0; at < size; at += static_cast<ssize_t>(std::strlen(&names[at])) + 1) {
      std::string value(65536, '\0');
      ssize_t got = lgetxattr(path.c_str(), &names[at], value.data(), value.size());
      EXPECT_GE(got, 0) << &names[at];
      // Cuts the buffer to the bytes read; a failed read gives an empty value instead of turning
      // -1 into a huge size.
      value.resize(got < 0 ? 0 : static_cast<size_t>(got));
      result[&names[at]] = value;
    }
    return result;
  }

  // Every attribute the node lists, each with its type and its whole value, read as the copier
  // reads them; a name listed twice is a failure.
  static Listing Attributes(BNode& node) {
    Listing result;
    char name[B_ATTR_NAME_LENGTH];
    int listed;
    // The position in the list is kept by the node, so pass one whose names have not been read
    // yet; a node already read to its end would give an empty listing.
    while ((listed = node.GetNextAttrName(name)) == 0) {
      attr_info info{};
      EXPECT_EQ(node.GetAttrInfo(name, &info), 0) << name;
      std::string value(static_cast<size_t>(info.size), '\0');
      // The size from GetAttrInfo is that of the value without its type code, and the read must
      // return exactly that many bytes.
      EXPECT_EQ(node.ReadAttr(name, 0, 0, value.data(), value.size()), info.size) << name;
      EXPECT_TRUE(result.emplace(name, std::make_pair(info.type, value)).second) << name;
    }
    // The loop stops on any result but 0, so this tells the end of the list from an error that
    // would have cut it short.
    EXPECT_EQ(listed, -ENOENT);
    return result;
  }

  // Writes every attribute of the listing to the file at path, through a descriptor as the
  // copier does.
  static void WriteAll(const std::string& path, const Listing& attributes) {
    BFile file(path.c_str(), B_WRITE_ONLY);
    ASSERT_EQ(file.InitCheck(), 0);
    // The count returned is that of the value's bytes; a type code stored in front of them is not
    // included.
    for (const auto& [name, typed] : attributes)
      EXPECT_EQ(
          file.WriteAttr(name.c_str(), typed.first, 0, typed.second.data(), typed.second.size()),
          static_cast<ssize_t>(typed.second.size()))
          << name;
  }

  std::vector<std::string> mounts_;
};

// A node opened to be looked at stays that node whatever takes its name: its status and, for a
// regular file, the data opened for reading are of the node opened. What is no regular file or
// directory is never opened for reading.
TEST_F(BNodeTest, ANodeOpenedToBeLookedAtIsReadAsItselfWhateverTakesItsName) {
  std::string file = MakeFile("file");
  {
    FILE* out = std::fopen(file.c_str(), "w");
    ASSERT_NE(out, nullptr);
    ASSERT_GE(std::fputs("the node opened", out), 0);
    ASSERT_EQ(std::fclose(out), 0);
  }
  // The target is relative, so it is looked up in the link's own directory, whatever the working
  // directory is.
  ASSERT_EQ(symlink("file", (dir_ + "/link").c_str()), 0);
  ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0644), 0);
  BNode node = BNode::Open(AT_FDCWD, file.c_str(), Follow::kNever);
  ASSERT_EQ(node.InitCheck(), 0);
  // Copied now, before the rename, to have the inode number of the node as it was opened.
  const struct statx status = *node.Statx();
  // Another file takes the name before the data is opened.
  ASSERT_EQ(rename(file.c_str(), (dir_ + "/moved").c_str()), 0);
  // The new file is empty, so a reopen that went by name would read 0 bytes instead of the 15 of
  // the text.
  MakeFile("file");
  Fd data;
  ASSERT_EQ(node.ReopenForReading(&data), 0);
  char buffer[64] = {};
  // One byte less than the buffer keeps the last zero in place, which the string comparison below
  // needs.
  EXPECT_EQ(read(data.Get(), buffer, sizeof buffer - 1), 15);
  EXPECT_STREQ(buffer, "the node opened");
  struct statx opened;
  // With AT_EMPTY_PATH and an empty path statx describes the descriptor itself. Both files exist
  // at this point, so their inode numbers differ and the comparison is a real one.
  ASSERT_EQ(statx(data.Get(), "", AT_EMPTY_PATH, STATX_INO, &opened), 0);
  EXPECT_EQ(opened.stx_ino, status.stx_ino);

  BNode link = BNode::Open(AT_FDCWD, (dir_ + "/link").c_str(), Follow::kNever);
  ASSERT_EQ(link.InitCheck(), 0);
  EXPECT_TRUE(S_ISLNK(link.Statx()->stx_mode));
  BNode followed = BNode::Open(AT_FDCWD, (dir_ + "/link").c_str(), Follow::kLink);
  ASSERT_EQ(followed.InitCheck(), 0);
  EXPECT_TRUE(S_ISREG(followed.Statx()->stx_mode));

  BNode fifo = BNode::Open(AT_FDCWD, (dir_ + "/fifo").c_str(), Follow::kNever);
  ASSERT_EQ(fifo.InitCheck(), 0);
  EXPECT_TRUE(S_ISFIFO(fifo.Statx()->stx_mode));
  Fd none;
  // A blocking open of a fifo for reading waits for a writer, and there is none here; the call
  // must refuse by the node's type and leave the descriptor unset.
  EXPECT_EQ(fifo.ReopenForReading(&none), -EINVAL);
  EXPECT_FALSE(none.Valid());
  EXPECT_EQ(BNode::Open(AT_FDCWD, (dir_ + "/nowhere").c_str(), Follow::kNever).InitCheck(),
            -ENOENT);
}

TEST_F(BNodeTest, TypedAttributesRoundTripThroughTheirXattrs) {
  struct Case {
    std::string name;
    uint32_t type;
    std::string value;
    std::string xattr;  // where the attribute must lie
  };
  // The s suffix keeps null bytes inside the values, where a plain literal would end at the first:
  // text/plain is eleven bytes here, its null included. In the third name the percent sign, slash,
  // percent sign and backslash become %%, %\, %% and \. The empty attribute still has an xattr,
  // which holds its type code.
  const Case cases[] = {
      {"BEOS:TYPE", kMime, "text/plain\0"s, "user.zelnr.BEOS:TYPE"},
      {"dir/sub/leaf", kLong, "\x01\x00\x00\x80"s, "user.zelnr.dir%\\sub%\\leaf"},
      {"100%/%\\", kRaw, "\0\xff\n\0"s, "user.zelnr.100%%%\\%%\\"},
      {"empty", kRaw, "", "user.zelnr.empty"},
      {"large", kRaw, std::string(3000, '\xa5'), "user.zelnr.large"},
  };
  std::string path = MakeFile("file");
  Listing expected;
  std::map<std::string, std::string> expectedXattrs;
  for (const Case& c : cases) {
    expected[c.name] = {c.type, c.value};
    expectedXattrs[c.xattr] = typedValue(c.type, c.value);
  }
  WriteAll(path, expected);
  // The whole maps are compared, so a leftover or additional xattr fails as much as a missing one.
  EXPECT_EQ(RawXattrs(path), expectedXattrs);

  BNode byName(path.c_str());
  ASSERT_EQ(byName.InitCheck(), 0);
  EXPECT_EQ(Attributes(byName), expected);
  // The same listing again through an open descriptor, where the node above was given by its path.
  BFile opened(path.c_str(), B_READ_ONLY);
  ASSERT_EQ(opened.InitCheck(), 0);
  EXPECT_EQ(Attributes(opened), expected);
}

TEST_F(BNodeTest, ListsEveryOtherUserXattrAsPlainAndNothingElse) {
  // Writing in the trusted namespace takes the CAP_SYS_ADMIN capability.
  REQUIRE_ROOT("writes a trusted xattr");
  std::string path = MakeFile("file");
  // The last four have the prefix of typed attributes but are none: two names do not decode, and
  // the values of short and none, three bytes and zero, cannot hold a four-byte type code. They
  // must be listed under their full xattr names with their values whole.
  const std::map<std::string, std::string> plain = {
      {"user.xdg.origin.url", "https://example.org/a"},
      {"user.binary", "\0\x01\xfe\xff"s},
      {"user.empty", ""},
      {"user.zelnr.bad%", "name that does not decode"},
      {"user.zelnr.a/b", "a slash no encoding writes"},
      {"user.zelnr.short", "abc"},
      {"user.zelnr.none", ""},
  };
  for (const auto& [name, value] : plain) SetRaw(path, name, value);
  SetRaw(path, "user.zelnor.crtime", "1234.000000567");
  SetRaw(path, "trusted.zelnor-test", "not an attribute");
  // version 2; USER_OBJ rw-, GROUP_OBJ r--, OTHER r--
  SetRaw(
      path, "system.posix_acl_access",
      "\x02\0\0\0\x01\0\x06\0\xff\xff\xff\xff\x04\0\x04\0\xff\xff\xff\xff\x20\0\x04\0\xff\xff\xff\xff"s);

  Listing expected;
  for (const auto& [name, value] : plain) expected[name] = {kPlain, value};
  BNode node(path.c_str());
  ASSERT_EQ(node.InitCheck(), 0);
  EXPECT_EQ(Attributes(node), expected);
  // Being left out of the listing is not enough: asking for these by name must fail too.
  for (const char* hidden :
       {"user.zelnor.crtime", "trusted.zelnor-test", "system.posix_acl_access"}) {
    attr_info info{};
    char value[64];
    EXPECT_NE(node.GetAttrInfo(hidden, &info), 0) << hidden;
    EXPECT_LT(node.ReadAttr(hidden, 0, 0, value, sizeof value), 0) << hidden;
  }

  // Copied the way the copier copies them, they are the same attributes again, and an ordinary
  // user xattr is the very same xattr.
  std::string copy = MakeFile("copy");
  WriteAll(copy, expected);
  BNode copied(copy.c_str());
  EXPECT_EQ(Attributes(copied), expected);
  std::map<std::string, std::string> copyXattrs = RawXattrs(copy);
  for (const char* name : {"user.xdg.origin.url", "user.binary", "user.empty"})
    EXPECT_EQ(copyXattrs[name], plain.at(name)) << name;
  // The copy is written from the listing, which leaves these two out. Asking with count does not
  // add the name to the map, as indexing would.
  EXPECT_EQ(copyXattrs.count("user.zelnor.crtime"), 0u);
  EXPECT_EQ(copyXattrs.count("trusted.zelnor-test"), 0u);
}

TEST_F(BNodeTest, ListsMoreNamesThanTheFirstListingHolds) {
  std::string path = MakeFile("file");
  Listing expected;
  for (int i = 0; i < 60; ++i) {
    char name[64];
    // Each name has 29 characters. With the eleven of the prefix and the ending null byte that
    // makes 41 bytes, so the 60 names take 2460 bytes in the list of xattrs.
    std::snprintf(name, sizeof name, "attribute-with-a-long-name-%02d", i);
    // One byte for each value, equal to the index, so values given to the wrong names are noticed;
    // the first one is a null byte.
    expected[name] = {kLong, std::string(1, static_cast<char>(i))};
  }
  WriteAll(path, expected);
  BFile file(path.c_str(), B_READ_ONLY);
  EXPECT_EQ(Attributes(file), expected);
}

struct CreationWriteCase {
  const char* what;
  std::string name;
  uint32_t type;
  std::string xattr;  // where the write must land
  // The raw bytes expected in that xattr, with the type code in front where the write lands in the
  // typed form.
  std::string value;
};

void PrintTo(const CreationWriteCase& c, std::ostream* out) { *out << c.name << " " << c.type; }

class CreationWriteTest : public BNodeTest,
                          public ::testing::WithParamInterface<CreationWriteCase> {};

TEST_P(CreationWriteTest, NoAttributeWriteReachesTheCreationTime) {
  const CreationWriteCase& c = GetParam();
  std::string path = MakeFile("file");
  SetRaw(path, "user.zelnor.crtime", "1234.000000567");
  {
    BFile file(path.c_str(), B_WRITE_ONLY);
    ASSERT_EQ(file.InitCheck(), 0);
    // The text 99.0 is no valid creation time, having one digit of fraction instead of nine. Had
    // it reached the reserved xattr, the node would fall back to the file system's time and the
    // last check would fail as well.
    EXPECT_EQ(file.WriteAttr(c.name.c_str(), c.type, 0, "99.0", 4), 4);
  }
  std::map<std::string, std::string> xattrs = RawXattrs(path);
  EXPECT_EQ(xattrs[c.xattr], c.value);
  EXPECT_EQ(xattrs["user.zelnor.crtime"], "1234.000000567");
  BNode node(path.c_str());
  struct timespec creation;
  ASSERT_EQ(node.GetCreationTime(&creation), 0);
  EXPECT_EQ(ns(creation), ns({1234, 567}));
}

// The creation time's name is moved under the typed prefix for either type. The last row writes
// four bytes as plain under user.zelnr.x; stored there as they are, they would be taken for the
// type code of an empty attribute x, so this write gets the prefix once more.
INSTANTIATE_TEST_SUITE_P(
    Writes, CreationWriteTest,
    ::testing::Values(
        CreationWriteCase{"its own name, plain", "user.zelnor.crtime", kPlain,
                          "user.zelnr.user.zelnor.crtime", typedValue(kPlain, "99.0")},
        CreationWriteCase{"its own name, typed", "user.zelnor.crtime", kLong,
                          "user.zelnr.user.zelnor.crtime", typedValue(kLong, "99.0")},
        CreationWriteCase{"another name, plain", "user.comment", kPlain, "user.comment", "99.0"},
        CreationWriteCase{"another name, typed", "user.comment", kMime, "user.zelnr.user.comment",
                          typedValue(kMime, "99.0")},
        CreationWriteCase{"a typed name, plain", "user.zelnr.x", kPlain, "user.zelnr.user.zelnr.x",
                          typedValue(kPlain, "99.0")}),
    test::rowWhat<CreationWriteCase>);

// The second of two plain attributes of one name is a typed one of type 'XATR' that lay beside a
// plain xattr of its name: it keeps its typed form, and the listing gives the plain one first.
TEST_F(BNodeTest, APlainAttributeWrittenTwiceKeepsBothValues) {
  std::string path = MakeFile("file");
  BFile file(path.c_str(), B_WRITE_ONLY);
  ASSERT_EQ(file.InitCheck(), 0);
  EXPECT_EQ(file.WriteAttr("user.foo", kPlain, 0, "PLAIN", 5), 5);
  // The second write neither replaces the first nor fails: the plain xattr stays as it is and the
  // new value goes to the typed name with the plain type in front.
  EXPECT_EQ(file.WriteAttr("user.foo", kPlain, 0, "TYPED", 5), 5);
  const std::map<std::string, std::string> both = {
      {"user.foo", "PLAIN"}, {"user.zelnr.user.foo", typedValue(kPlain, "TYPED")}};
  EXPECT_EQ(RawXattrs(path), both);

  BNode node(path.c_str());
  std::vector<std::string> values;
  char name[B_ATTR_NAME_LENGTH];
  // The helper Attributes does not fit here, as it fails on a name listed twice. Each value is
  // read right after its name is listed, because the name alone does not tell the two apart: the
  // read must give the value of the entry just listed.
  while (node.GetNextAttrName(name) == 0) {
    EXPECT_STREQ(name, "user.foo");
    // Zeroed and longer than the five bytes read, so the value ends in a null byte.
    char value[8] = {};
    EXPECT_EQ(node.ReadAttr(name, 0, 0, value, sizeof value), 5);
    values.emplace_back(value);
  }
  EXPECT_EQ(values, (std::vector<std::string>{"PLAIN", "TYPED"}));
}

TEST_F(BNodeTest, UnknownAttributesAreNotFound) {
  std::string path = MakeFile("file");
  SetRaw(path, "user.zelnr.known", typedValue(kLong, "1234"));
  BNode node(path.c_str());
  attr_info info{};
  char value[8];
  // The second name is the xattr in which the attribute known is stored. Its value is long enough
  // for a type code, so it belongs to the typed attribute and must not be reachable as a plain one
  // too.
  for (const char* name : {"unknown", "user.zelnr.known", "user.unknown"}) {
    EXPECT_NE(node.GetAttrInfo(name, &info), 0) << name;
    EXPECT_LT(node.ReadAttr(name, 0, 0, value, sizeof value), 0) << name;
  }
  ASSERT_EQ(node.GetAttrInfo("known", &info), 0);
  EXPECT_EQ(info.type, kLong);
  // The xattr holds eight bytes, four of type code and four of value; the size reported is the
  // value's.
  EXPECT_EQ(info.size, 4);
}

// The birth time as the file system reports it, else the modification time.
struct timespec birthOrModification(const std::string& path) {
  struct statx st;
  EXPECT_EQ(
      statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &st), 0);
  // stx_mask says which fields the file system filled in. Without its bit stx_btime means nothing,
  // even though it was asked for.
  const struct statx_timestamp& t = (st.stx_mask & STATX_BTIME) ? st.stx_btime : st.stx_mtime;
  return {static_cast<time_t>(t.tv_sec), static_cast<long>(t.tv_nsec)};
}

struct CreationReadCase {
  const char* what;
  const char* xattr;  // nullptr: none
  // Read just when fromXattr is set; the other rows leave it empty and the test asks the file
  // system instead.
  struct timespec expected;
  bool fromXattr;
};

void PrintTo(const CreationReadCase& c, std::ostream* out) { *out << c.what; }

class CreationReadTest : public BNodeTest,
                         public ::testing::WithParamInterface<CreationReadCase> {};

TEST_P(CreationReadTest, CreationTimeComesFromItsXattrElseTheFileSystem) {
  const CreationReadCase& c = GetParam();
  std::string path = MakeFile("file");
  if (c.xattr) SetRaw(path, "user.zelnor.crtime", c.xattr);
  struct timespec expected = c.fromXattr ? c.expected : birthOrModification(path);
  struct timespec creation;
  BNode node(path.c_str());
  ASSERT_EQ(node.GetCreationTime(&creation), 0);
  EXPECT_EQ(ns(creation), ns(expected));
  BFile file(path.c_str(), B_READ_ONLY);
  ASSERT_EQ(file.GetCreationTime(&creation), 0);
  EXPECT_EQ(ns(creation), ns(expected));

  // What SetCreationTime keeps reads back the same and as text another tool understands.
  if (!c.fromXattr) return;
  std::string copy = MakeFile("copy");
  BFile written(copy.c_str(), B_WRITE_ONLY);
  ASSERT_EQ(written.SetCreationTime(c.expected), 0);
  // The text must match the row's to the last character, so each row fixes what is written as well
  // as what is read.
  EXPECT_EQ(RawXattrs(copy)["user.zelnor.crtime"], c.xattr);
  BNode reread(copy.c_str());
  ASSERT_EQ(reread.GetCreationTime(&creation), 0);
  EXPECT_EQ(ns(creation), ns(c.expected));
}

// The text is a signed decimal, while nanoseconds count forward from tv_sec: -1.5 is {-2,
// 500000000}, since -2 plus 0.5 is -1.5. For -0.5 the whole part is zero and has no sign as a
// number, so the minus must be taken from the text. A word or a short fraction is passed over
// without an error, and the file system's time is given.
INSTANTIATE_TEST_SUITE_P(
    Xattrs, CreationReadTest,
    ::testing::Values(
        CreationReadCase{"kept", "1234.000000567", {1234, 567}, true},
        CreationReadCase{"beyond 2038", "4102444800.999999999", {4102444800, 999999999}, true},
        CreationReadCase{"the epoch", "0.000000000", {0, 0}, true},
        // one and a half seconds before the epoch
        CreationReadCase{"before the epoch", "-1.500000000", {-2, 500000000}, true},
        CreationReadCase{"half a second before the epoch", "-0.500000000", {-1, 500000000}, true},
        CreationReadCase{"whole seconds before the epoch", "-3.000000000", {-3, 0}, true},
        CreationReadCase{"a word", "yesterday", {}, false},
        CreationReadCase{"too few digits", "12.5", {}, false},
        CreationReadCase{"no xattr", nullptr, {}, false}),
    test::rowWhat<CreationReadCase>);

TEST_F(BNodeTest, CreationTimeWithoutBirthTimeIsTheModificationTime) {
  if (!MountRamfs("ramfs")) GTEST_SKIP() << "cannot mount a ramfs here";
  std::string path = MakeFile("ramfs/file");
  // The order is that of utimensat, access time first and modification time second. They differ,
  // so a creation time taken from the wrong one would show.
  const struct timespec times[2] = {{1000, 1}, {2000, 123456789}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  BNode node(path.c_str());
  struct timespec creation;
  ASSERT_EQ(node.GetCreationTime(&creation), 0);
  EXPECT_EQ(ns(creation), ns(times[1]));
}

struct OneTimeCase {
  const char* what;
  bool throughDescriptor;
  bool modification;  // else access
  struct timespec value;
};

void PrintTo(const OneTimeCase& c, std::ostream* out) { *out << c.what; }

class OneTimeTest : public BNodeTest, public ::testing::WithParamInterface<OneTimeCase> {};

TEST_P(OneTimeTest, EachTimeIsSetWithoutTheOther) {
  const OneTimeCase& c = GetParam();
  // Four different numbers, so that a time swapped with the other, reset to now or cut to whole
  // seconds is noticed.
  const struct timespec atime = {1000000000, 111111111};
  const struct timespec mtime = {1100000000, 222222222};
  std::string path = MakeFile("file");
  const struct timespec before[2] = {atime, mtime};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), before, 0), 0);
  BFile opened;
  BNode named;
  // A BFile is a BNode too, so one pointer serves both ways and the calls below are the same. Both
  // objects are declared outside the branches because the pointer is used after them.
  BNode* node = &named;
  if (c.throughDescriptor) {
    opened = BFile(path.c_str(), B_WRITE_ONLY);
    node = &opened;
  } else {
    named = BNode(path.c_str());
  }
  ASSERT_EQ(node->InitCheck(), 0);
  ASSERT_EQ(c.modification ? node->SetModificationTime(c.value) : node->SetAccessTime(c.value), 0);

  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // Both times are checked in each row: the one set must have its new value and the other the
  // value from before. Calling stat does not itself change the access time.
  EXPECT_EQ(ns(st.st_mtim), ns(c.modification ? c.value : mtime));
  EXPECT_EQ(ns(st.st_atim), ns(c.modification ? atime : c.value));
}

// Either time is set by descriptor and by name. The seconds of the first two rows do not fit in 32
// signed bits, and the last row sets a time far older than the one it replaces.
INSTANTIATE_TEST_SUITE_P(
    Times, OneTimeTest,
    ::testing::Values(
        OneTimeCase{"modification through the descriptor", true, true, {4102444800, 123456789}},
        OneTimeCase{"access through the descriptor", true, false, {4102444800, 987654321}},
        OneTimeCase{"modification by name", false, true, {1234567890, 999999999}},
        OneTimeCase{"access by name", false, false, {1, 1}}),
    test::rowWhat<OneTimeCase>);

}  // namespace
}  // namespace zelnor
