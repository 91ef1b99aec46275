// Attributes travel with every copied file, typed ones and plain user xattrs alike, and one the
// destination cannot hold ends that file's copy without leaving anything behind.
#include <sys/xattr.h>

#include <cerrno>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "AttributeValues.h"
#include "TestSupport.h"

namespace zelnor::test {
namespace {

using namespace std::string_literals;

class AttributeCopyTest : public ZelnorTest {};

TEST_F(AttributeCopyTest, TypedAttributesArriveIdentical) {
  const std::map<std::string, std::string> attributes = {
      {"user.zelnr.BEOS:TYPE", typedValue(kMime, "text/plain\0"s)},
      {"user.zelnr.size", typedValue(kLong, "\x00\x10\x00\x80"s)},
      {"user.zelnr.dir%\\name%%", typedValue(kRaw, "\0\xff\0\n"s)},
      {"user.zelnr.empty", typedValue(kRaw, "")},
      {"user.zelnr.large", typedValue(kRaw, std::string(2000, '\0') + "end")},
  };
  WriteFile("source", "data");
  for (const auto& [name, value] : attributes) SetXattr("source", name, value);

  RunResult result = Run({"source", "copy"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(ReadFile("copy"), "data");
  EXPECT_EQ(Xattrs("copy"), attributes);
}

TEST_F(AttributeCopyTest, UserXattrsArriveAsPlainAttributes) {
  const std::map<std::string, std::string> plain = {
      {"user.xdg.origin.url", "https://example.org/file"},
      {"user.binary", "\0\x01\xfe\xff\0"s},
      {"user.empty", ""},
  };
  WriteFile("source", "data");
  for (const auto& [name, value] : plain) SetXattr("source", name, value);
  // Under the typed prefix but not typed: names that do not decode, and a value shorter than a
  // type code. Each is a plain attribute whose copy is the very same xattr.
  SetXattr("source", "user.zelnr.bad%", "abcdef");
  SetXattr("source", "user.zelnr.50%off", "half");
  SetXattr("source", "user.zelnr.short", "abc");

  RunResult result = Run({"source", "copy"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(Xattrs("copy"), Xattrs("source"));
}

// Which of the two the file system was given first, and so may list first.
enum class SetFirst { kPlain, kTyped };

void PrintTo(SetFirst first, std::ostream* out) {
  *out << (first == SetFirst::kTyped ? "typed set first" : "plain set first");
}

class SameNameTest : public AttributeCopyTest, public ::testing::WithParamInterface<SetFirst> {};

INSTANTIATE_TEST_SUITE_P(Orders, SameNameTest,
                         ::testing::Values(SetFirst::kPlain, SetFirst::kTyped),
                         [](const ::testing::TestParamInfo<SetFirst>& info) {
                           return info.param == SetFirst::kTyped ? "TypedFirst" : "PlainFirst";
                         });

// A typed attribute of type 'XATR' is written as the plain xattr of its name, so beside a plain
// xattr of that very name the two would become one. Whichever the file system lists first, each
// survives byte for byte, on a file and on a directory the copy makes, copied once and again.
TEST_P(SameNameTest, APlainXattrAndATypedOneOfTheSameNameBothSurvive) {
  const bool typedFirst = GetParam() == SetFirst::kTyped;
  const std::string typedXattr = "user.zelnr.user.foo";
  const std::string typed = typedValue(kPlain, "TYPED");
  MakeDir("src");
  MakeDir("out");
  WriteFile("src/f", "data");
  for (const char* node : {"src", "src/f"}) {
    if (typedFirst) SetXattr(node, typedXattr, typed);
    SetXattr(node, "user.foo", "PLAIN");
    if (!typedFirst) SetXattr(node, typedXattr, typed);
  }
  const std::map<std::string, std::string> both = {{"user.foo", "PLAIN"}, {typedXattr, typed}};
  ASSERT_EQ(Xattrs("src/f"), both);

  RunResult file = Run({"-p", "src/f", "f"});
  EXPECT_EQ(file.status, 0);
  EXPECT_EQ(file.out, "");
  RunResult again = Run({"-p", "f", "f2"});
  EXPECT_EQ(again.status, 0);
  RunResult dir = Run({"-a", "src", "out"});
  EXPECT_EQ(dir.status, 0);
  EXPECT_EQ(dir.out, "");
  for (const char* copy : {"f", "f2", "out/src", "out/src/f"}) {
    std::map<std::string, std::string> xattrs = Xattrs(copy);
    xattrs.erase("user.zelnor.crtime");
    EXPECT_EQ(xattrs, both) << copy;
  }
}

struct UnheldCase {
  const char* out;       // the destination's directory
  const char* existing;  // the destination's content beforehand; nullptr: none
};

void PrintTo(const UnheldCase& c, std::ostream* out) { *out << c.out; }

class UnheldAttributeTest : public AttributeCopyTest,
                            public ::testing::WithParamInterface<UnheldCase> {};

TEST_P(UnheldAttributeTest, AttributeTheDestinationCannotHoldEndsTheCopy) {
  const UnheldCase& c = GetParam();
  // A tmpfs holds values up to 64 KiB; ext4 and most disk file systems hold one block.
  const std::string big = typedValue(kRaw, std::string(32 * 1024, 'x'));
  WriteFile("probe", "");
  if (lsetxattr(Path("probe").c_str(), "user.probe", big.data(), big.size(), 0) == 0)
    GTEST_SKIP() << "the test directory holds values of " << big.size() << " bytes";
  ScopedMount fs(Path("fs"), "tmpfs");
  if (!fs.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  WriteFile("fs/source", "data");
  SetXattr("fs/source", "user.zelnr.small", typedValue(kLong, "1234"));
  SetXattr("fs/source", "user.zelnr.a%\\big", big);
  std::string out = c.out;
  MakeDir(out);
  if (c.existing) WriteFile(out + "/copy", c.existing, 0600);

  RunResult result = Run({"fs/source", out + "/copy"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, " write attribute 'a/big' failed\n");
  EXPECT_EQ(result.err, reason(out + "/copy", ENOSPC));
  if (c.existing) {
    EXPECT_EQ(List(out), std::vector<std::string>{"copy"});
    EXPECT_EQ(ReadFile(out + "/copy"), c.existing);
    EXPECT_EQ(Lstat(out + "/copy").st_mode & 07777, 0600u);
    EXPECT_TRUE(Xattrs(out + "/copy").empty());
  } else {
    EXPECT_TRUE(List(out).empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Destinations, UnheldAttributeTest,
                         ::testing::Values(UnheldCase{"new", nullptr},
                                           UnheldCase{"replacing", "old"}),
                         [](const ::testing::TestParamInfo<UnheldCase>& info) {
                           return rowName(info.param.out);
                         });

}  // namespace
}  // namespace zelnor::test
