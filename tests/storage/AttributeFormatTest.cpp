// The attribute format on Linux: name encoding, type codes, creation-time text and ACL entries.
#include "storage/AttributeFormat.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "TestSupport.h"

namespace zelnor::attributes {
namespace {

// A named text, one row of a table of names or values.
struct TextCase {
  // Becomes the row's test name through textCaseName, so it must differ from the other rows of the
  // same table.
  const char* what;
  std::string text;
};

// gtest finds this overload by argument-dependent lookup, so it has to stay in the namespace of
// TextCase; without it a failing row is printed as raw bytes.
void PrintTo(const TextCase& c, std::ostream* out) { *out << c.what << ": \"" << c.text << "\""; }

// gtest accepts letters, digits and underscores in a parameter's name and refuses duplicates,
// while these descriptions hold spaces, so they go through rowName first.
std::string textCaseName(const ::testing::TestParamInfo<TextCase>& info) {
  return test::rowName(info.param.what);
}

class EncodedNameTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(EncodedNameTest, EncodedNamesRoundTrip) {
  const std::string& name = GetParam().text;
  std::string decoded;
  ASSERT_TRUE(decodeName(encodeName(name), &decoded)) << name;
  EXPECT_EQ(decoded, name);
}

// The fourth row is percent, slash, percent, backslash. It encodes as %%, %\, %% and a bare \, so
// decoding has to go pair by pair from the left: a backslash stands for a slash only after an
// unpaired percent sign.
INSTANTIATE_TEST_SUITE_P(Names, EncodedNameTest,
                         ::testing::Values(TextCase{"plain", "plain"}, TextCase{"a slash", "a/b"},
                                           TextCase{"a percent sign", "100%"},
                                           TextCase{"percent signs and slashes", "%/%\\"},
                                           TextCase{"empty", ""}, TextCase{"a colon", "BEOS:TYPE"}),
                         textCaseName);

TEST(AttributeFormatTest, EncodesASlashAndAPercentSign) {
  EXPECT_EQ(encodeName("a/b%c"), "a%\\b%%c");
}

class UnwrittenNameTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(UnwrittenNameTest, RejectsNamesNoEncodingWrites) {
  std::string decoded;
  EXPECT_FALSE(decodeName(GetParam().text, &decoded)) << GetParam().text;
}

// An encoded percent sign has a second one or a backslash after it, which rules out the first two
// rows. A slash would have been written as %\. Three percent signs are one whole pair and a
// percent sign left without its partner.
INSTANTIATE_TEST_SUITE_P(Names, UnwrittenNameTest,
                         ::testing::Values(TextCase{"a percent sign at the end", "a%"},
                                           TextCase{"a percent sign before a letter", "a%x"},
                                           TextCase{"a slash", "a/b"},
                                           TextCase{"three percent signs", "%%%"}),
                         textCaseName);

TEST(AttributeFormatTest, ClassifiesXattrNames) {
  EXPECT_EQ(classify("user.zelnr.BEOS:TYPE"), XattrKind::kTyped);
  // The prefix alone does not make a name typed: the rest must decode, and bad% ends in an
  // unpaired percent sign.
  EXPECT_EQ(classify("user.zelnr.bad%"), XattrKind::kPlain);
  EXPECT_EQ(classify("user.xdg.origin.url"), XattrKind::kPlain);
  // This prefix is zelnor, not the zelnr of typed attributes; the two differ by one letter and
  // must not be mixed up.
  EXPECT_EQ(classify("user.zelnor.crtime"), XattrKind::kCreationTime);
  EXPECT_EQ(classify("security.selinux"), XattrKind::kNotAttribute);
  EXPECT_EQ(classify("system.posix_acl_access"), XattrKind::kNotAttribute);
  EXPECT_EQ(classify("trusted.x"), XattrKind::kNotAttribute);
}

struct PlainWriteCase {
  const char* what;
  const char* name;
  uint32_t type;
  // The size of the value alone, without a type code.
  size_t size;
  const char* xattr;
};

// Rows that differ just in type print alike, such as the first two; the test name tells them
// apart.
void PrintTo(const PlainWriteCase& c, std::ostream* out) { *out << c.name << ", " << c.size; }

class PlainWriteTest : public ::testing::TestWithParam<PlainWriteCase> {};

// A plain attribute is written as the xattr of its name exactly when that xattr lists back as the
// same plain attribute.
TEST_P(PlainWriteTest, PlainWritesOnlyWhereTheXattrListsBackAsTheSameAttribute) {
  const PlainWriteCase& c = GetParam();
  EXPECT_EQ(xattrNameFor(c.name, c.type, c.size), c.xattr);
  // The row is a plain write when the expected xattr is the attribute's own name. The std::string
  // makes this a comparison of text; two char pointers would be compared by address.
  EXPECT_EQ(isPlainWrite(c.name, c.type, c.size), c.xattr == std::string(c.name));
}

// A type code takes four bytes. Under user.zelnr.x a plain value of four bytes would be read back
// as typed x with an empty value, so it gets the prefix and a type code; three bytes cannot hold a
// code and stay plain. The creation time's name is wrapped even at three bytes, because that name
// is reserved whatever the value's size.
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
  // Stored as 53 4D 49 4D. The first and last bytes differ, so the opposite byte order would fail
  // the checks below, and the decode covers the two in the middle.
  encodeTypeCode(0x4D494D53, bytes);  // 'MIMS'
  EXPECT_EQ(bytes[0], 0x53);
  EXPECT_EQ(bytes[3], 0x4D);
  EXPECT_EQ(decodeTypeCode(bytes), 0x4D494D53u);
}

struct TimeCase {
  const char* what;
  struct timespec time;
};

void PrintTo(const TimeCase& c, std::ostream* out) { *out << c.what; }

class CreationTimeTest : public ::testing::TestWithParam<TimeCase> {};

TEST_P(CreationTimeTest, CreationTimeTextRoundTrips) {
  const struct timespec t = GetParam().time;
  struct timespec parsed;
  ASSERT_TRUE(parseCreationTime(formatCreationTime(t), &parsed));
  EXPECT_EQ(parsed.tv_sec, t.tv_sec);
  EXPECT_EQ(parsed.tv_nsec, t.tv_nsec);
}

// Nanoseconds count forward from tv_sec even before the epoch, so {-5, 1} is 4.999999999 seconds
// before it. The 4102444800 row does not fit in 32 signed bits.
INSTANTIATE_TEST_SUITE_P(Times, CreationTimeTest,
                         ::testing::Values(TimeCase{"the epoch", {0, 0}},
                                           TimeCase{"a recent time", {1700000000, 123456789}},
                                           TimeCase{"the last nanosecond", {4102444800, 999999999}},
                                           TimeCase{"before the epoch", {-5, 1}}),
                         [](const ::testing::TestParamInfo<TimeCase>& info) {
                           return test::rowName(info.param.what);
                         });

TEST(AttributeFormatTest, CreationTimeTextHasNineDigitsOfNanoseconds) {
  // The zeros in front carry the value: without them 5 nanoseconds would read as half a second.
  EXPECT_EQ(formatCreationTime({12, 5}), "12.000000005");
}

class CreationTimeTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(CreationTimeTextTest, RejectsOtherText) {
  struct timespec parsed;
  EXPECT_FALSE(parseCreationTime(GetParam().text, &parsed)) << GetParam().text;
}

// The fraction must be exactly nine digits, so one digit and ten digits both fail, as do eight
// digits and a letter. The twenty-digit seconds exceed the largest 64-bit signed value, which has
// nineteen digits, and must be refused rather than wrapped or clamped.
INSTANTIATE_TEST_SUITE_P(Texts, CreationTimeTextTest,
                         ::testing::Values(TextCase{"empty", ""}, TextCase{"no fraction", "12"},
                                           TextCase{"a short fraction", "12.5"},
                                           TextCase{"a long fraction", "12.0000000051"},
                                           TextCase{"a letter for the seconds", "a.000000000"},
                                           TextCase{"no seconds", ".000000000"},
                                           TextCase{"a letter in the fraction", "12.00000000x"},
                                           TextCase{"too many seconds",
                                                    "99999999999999999999.000000000"},
                                           TextCase{"a sign without seconds", "-.000000000"}),
                         textCaseName);

TEST(AttributeFormatTest, FindsTheOwningGroupEntryOfAnAcl) {
  // version 2; USER_OBJ rw-, USER 1000 r--, GROUP_OBJ r-x, MASK rwx, OTHER ---
  const unsigned char acl[] = {2,    0,    0,    0,    1,    0,    6,    0,    0xff, 0xff, 0xff,
                               0xff, 2,    0,    4,    0,    0xe8, 3,    0,    0,    4,    0,
                               5,    0,    0xff, 0xff, 0xff, 0xff, 0x10, 0,    7,    0,    0xff,
                               0xff, 0xff, 0xff, 0x20, 0,    0,    0,    0xff, 0xff, 0xff, 0xff};
  mode_t bits = 0;
  ASSERT_TRUE(
      aclOwningGroupBits(std::string_view(reinterpret_cast<const char*>(acl), sizeof acl), &bits));
  // After the four-byte version come entries of eight bytes: tag, permissions and id, each
  // little-endian. The group entry has tag 4 and permissions 5. The other entries hold 6, 4, 7 and
  // 0, so a 5 cannot come from the wrong one, and the mask is not returned in its place.
  EXPECT_EQ(bits, 05u);
  // Seven bytes are the version and three bytes of an entry that is cut off.
  EXPECT_FALSE(aclOwningGroupBits(std::string_view(reinterpret_cast<const char*>(acl), 7), &bits));
  EXPECT_FALSE(aclOwningGroupBits("", &bits));
}

}  // namespace
}  // namespace zelnor::attributes
