// The attribute format on Linux: name encoding, type codes, creation-time text and ACL entries.
#include "storage/AttributeFormat.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "TestSupport.h"

namespace zelnor::attributes {
namespace {

TEST(AttributeFormatTest, EncodedNamesRoundTrip) {
  for (std::string name : {"plain", "a/b", "100%", "%/%\\", "", "BEOS:TYPE"}) {
    std::string decoded;
    ASSERT_TRUE(decodeName(encodeName(name), &decoded)) << name;
    EXPECT_EQ(decoded, name);
  }
  EXPECT_EQ(encodeName("a/b%c"), "a%\\b%%c");
}

TEST(AttributeFormatTest, RejectsNamesNoEncodingWrites) {
  std::string decoded;
  for (std::string encoded : {"a%", "a%x", "a/b", "%%%"})
    EXPECT_FALSE(decodeName(encoded, &decoded)) << encoded;
}

TEST(AttributeFormatTest, ClassifiesXattrNames) {
  EXPECT_EQ(classify("user.zelnr.BEOS:TYPE"), XattrKind::kTyped);
  EXPECT_EQ(classify("user.zelnr.bad%"), XattrKind::kPlain);
  EXPECT_EQ(classify("user.xdg.origin.url"), XattrKind::kPlain);
  EXPECT_EQ(classify("user.zelnor.crtime"), XattrKind::kCreationTime);
  EXPECT_EQ(classify("security.selinux"), XattrKind::kNotAttribute);
  EXPECT_EQ(classify("system.posix_acl_access"), XattrKind::kNotAttribute);
  EXPECT_EQ(classify("trusted.x"), XattrKind::kNotAttribute);
}

struct PlainWriteCase {
  const char* what;
  const char* name;
  uint32_t type;
  size_t size;
  const char* xattr;
};

void PrintTo(const PlainWriteCase& c, std::ostream* out) { *out << c.name << ", " << c.size; }

class PlainWriteTest : public ::testing::TestWithParam<PlainWriteCase> {};

// A plain attribute is written as the xattr of its name exactly when that xattr lists back as the
// same plain attribute.
TEST_P(PlainWriteTest, PlainWritesOnlyWhereTheXattrListsBackAsTheSameAttribute) {
  const PlainWriteCase& c = GetParam();
  EXPECT_EQ(xattrNameFor(c.name, c.type, c.size), c.xattr);
  EXPECT_EQ(isPlainWrite(c.name, c.type, c.size), c.xattr == std::string(c.name));
}

INSTANTIATE_TEST_SUITE_P(
    Names, PlainWriteTest,
    ::testing::Values(
        PlainWriteCase{"a user xattr", "user.comment", kPlainType, 10, "user.comment"},
        PlainWriteCase{"typed", "user.comment", 0x4C4F4E47, 10, "user.zelnr.user.comment"},
        // would list as typed "x"
        PlainWriteCase{"as a typed name", "user.zelnr.x", kPlainType, 10,
                       "user.zelnr.user.zelnr.x"},
        PlainWriteCase{"as a typed name of a type code's size", "user.zelnr.x", kPlainType, 4,
                       "user.zelnr.user.zelnr.x"},
        // too short for a type code
        PlainWriteCase{"as a typed name too short for a type code", "user.zelnr.x", kPlainType, 3,
                       "user.zelnr.x"},
        // does not decode
        PlainWriteCase{"as a typed name that does not decode", "user.zelnr.50%off", kPlainType, 10,
                       "user.zelnr.50%off"},
        PlainWriteCase{"as a typed name with a slash", "user.zelnr.a/b", kPlainType, 10,
                       "user.zelnr.a/b"},
        PlainWriteCase{"the creation time's", "user.zelnor.crtime", kPlainType, 3,
                       "user.zelnr.user.zelnor.crtime"},
        PlainWriteCase{"no namespace", "title", kPlainType, 10, "user.zelnr.title"},
        // never the creation time's xattr
        PlainWriteCase{"crtime", "crtime", 0x4C4F4E47, 10, "user.zelnr.crtime"},
        PlainWriteCase{"another namespace", "trusted.x", kPlainType, 3, "user.zelnr.trusted.x"}),
    [](const ::testing::TestParamInfo<PlainWriteCase>& info) {
      return test::rowName(info.param.what);
    });

TEST(AttributeFormatTest, TypeCodesAreLittleEndian) {
  unsigned char bytes[4];
  encodeTypeCode(0x4D494D53, bytes);  // 'MIMS'
  EXPECT_EQ(bytes[0], 0x53);
  EXPECT_EQ(bytes[3], 0x4D);
  EXPECT_EQ(decodeTypeCode(bytes), 0x4D494D53u);
}

TEST(AttributeFormatTest, CreationTimeTextRoundTripsAndRejectsOtherText) {
  for (struct timespec t : {timespec{0, 0}, timespec{1700000000, 123456789},
                            timespec{4102444800, 999999999}, timespec{-5, 1}}) {
    struct timespec parsed;
    ASSERT_TRUE(parseCreationTime(formatCreationTime(t), &parsed));
    EXPECT_EQ(parsed.tv_sec, t.tv_sec);
    EXPECT_EQ(parsed.tv_nsec, t.tv_nsec);
  }
  EXPECT_EQ(formatCreationTime({12, 5}), "12.000000005");
  struct timespec parsed;
  for (std::string bad : {"", "12", "12.5", "12.0000000051", "a.000000000", ".000000000",
                          "12.00000000x", "99999999999999999999.000000000", "-.000000000"})
    EXPECT_FALSE(parseCreationTime(bad, &parsed)) << bad;
}

TEST(AttributeFormatTest, FindsTheOwningGroupEntryOfAnAcl) {
  // version 2; USER_OBJ rw-, USER 1000 r--, GROUP_OBJ r-x, MASK rwx, OTHER ---
  const unsigned char acl[] = {2,    0,    0,    0,    1,    0,    6,    0,    0xff, 0xff, 0xff,
                               0xff, 2,    0,    4,    0,    0xe8, 3,    0,    0,    4,    0,
                               5,    0,    0xff, 0xff, 0xff, 0xff, 0x10, 0,    7,    0,    0xff,
                               0xff, 0xff, 0xff, 0x20, 0,    0,    0,    0xff, 0xff, 0xff, 0xff};
  mode_t bits = 0;
  ASSERT_TRUE(
      aclOwningGroupBits(std::string_view(reinterpret_cast<const char*>(acl), sizeof acl), &bits));
  EXPECT_EQ(bits, 05u);
  EXPECT_FALSE(aclOwningGroupBits(std::string_view(reinterpret_cast<const char*>(acl), 7), &bits));
  EXPECT_FALSE(aclOwningGroupBits("", &bits));
}

}  // namespace
}  // namespace zelnor::attributes
