// Attributes travel with every copied file, typed ones and plain user xattrs alike, and one the
// destination cannot hold ends that file's copy without leaving anything behind.
#include <sys/xattr.h>

#include <map>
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
      {"user.haiku.BEOS:TYPE", typedValue(kMime, "text/plain\0"s)},
      {"user.haiku.size", typedValue(kLong, "\x00\x10\x00\x80"s)},
      {"user.haiku.dir%\\name%%", typedValue(kRaw, "\0\xff\0\n"s)},
      {"user.haiku.empty", typedValue(kRaw, "")},
      {"user.haiku.large", typedValue(kRaw, std::string(2000, '\0') + "end")},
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

TEST_F(AttributeCopyTest, UserXattrsArriveAndOtherNamespacesStay) {
  REQUIRE_ROOT("writes a trusted xattr");
  const std::map<std::string, std::string> plain = {
      {"user.xdg.origin.url", "https://example.org/file"},
      {"user.binary", "\0\x01\xfe\xff\0"s},
      {"user.empty", ""},
  };
  WriteFile("source", "data");
  for (const auto& [name, value] : plain) SetXattr("source", name, value);
  SetXattr("source", "trusted.zelnor-test", "not an attribute");
  // Under the typed prefix but not typed: a name that does not decode, and a value shorter than
  // a type code. Each is still an attribute of type 'XATR', so its copy holds it encoded.
  SetXattr("source", "user.haiku.bad%", "abcdef");
  SetXattr("source", "user.haiku.short", "abc");

  RunResult result = Run({"source", "copy"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  std::map<std::string, std::string> expected = plain;
  expected["user.haiku.user.haiku.bad%%"] = typedValue(kPlain, "abcdef");
  expected["user.haiku.user.haiku.short"] = typedValue(kPlain, "abc");
  EXPECT_EQ(Xattrs("copy"), expected);
}

TEST_F(AttributeCopyTest, AttributeTheDestinationCannotHoldEndsTheCopy) {
  // A tmpfs holds values up to 64 KiB; ext4 and most disk file systems hold one block.
  const std::string big = typedValue(kRaw, std::string(32 * 1024, 'x'));
  WriteFile("probe", "");
  if (lsetxattr(Path("probe").c_str(), "user.probe", big.data(), big.size(), 0) == 0)
    GTEST_SKIP() << "the test directory holds values of " << big.size() << " bytes";
  ScopedMount fs(Path("fs"), "tmpfs");
  if (!fs.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  WriteFile("fs/source", "data");
  SetXattr("fs/source", "user.haiku.small", typedValue(kLong, "1234"));
  SetXattr("fs/source", "user.haiku.a%\\big", big);

  struct Case {
    const char* out;       // the destination's directory
    const char* existing;  // the destination's content beforehand; nullptr: none
  };
  for (const Case& c : {Case{"new", nullptr}, Case{"replacing", "old"}}) {
    SCOPED_TRACE(c.out);
    std::string out = c.out;
    MakeDir(out);
    if (c.existing) WriteFile(out + "/copy", c.existing, 0600);

    RunResult result = Run({"fs/source", out + "/copy"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, " write attribute 'a/big' failed\n");
    EXPECT_EQ(result.err, "");
    if (c.existing) {
      EXPECT_EQ(List(out), std::vector<std::string>{"copy"});
      EXPECT_EQ(ReadFile(out + "/copy"), c.existing);
      EXPECT_EQ(Lstat(out + "/copy").st_mode & 07777, 0600u);
      EXPECT_TRUE(Xattrs(out + "/copy").empty());
    } else {
      EXPECT_TRUE(List(out).empty());
    }
  }
}

}  // namespace
}  // namespace zelnor::test
