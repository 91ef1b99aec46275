// Names that differ only in case fold alike, letters of any script; bytes that are no UTF-8 are
// kept apart; of names that fold alike the first claims the folded name.
#include "FoldedNames.h"

#include <gtest/gtest.h>

#include <ostream>

#include "TestSupport.h"

namespace zelnor {
namespace {

struct FoldCase {
  const char* what;
  const char* a;
  const char* b;
  bool alike;
};

void PrintTo(const FoldCase& c, std::ostream* out) { *out << c.a << " / " << c.b; }

class FoldTest : public ::testing::TestWithParam<FoldCase> {};

TEST_P(FoldTest, FoldsOnlyCase) {
  EXPECT_EQ(foldedName(GetParam().a) == foldedName(GetParam().b), GetParam().alike);
}

INSTANTIATE_TEST_SUITE_P(
    Names, FoldTest,
    ::testing::Values(FoldCase{"ascii", "Makefile", "makefile", true},
                      FoldCase{"ascii with a dot", "README.md", "readme.MD", true},
                      FoldCase{"latin", "\xc3\x85ngstr\xc3\xb6m", "\xc3\xa5NGSTR\xc3\x96M",
                               true},  // Ångström
                      FoldCase{"greek", "\xce\xa3\xce\xbf\xcf\x86\xce\xaf\xce\xb1",
                               "\xcf\x83\xce\xbf\xcf\x86\xce\xaf\xce\xb1", true},  // Σοφία, σοφία
                      FoldCase{"a byte of no UTF-8 kept", "a\xff", "A\xff", true},
                      FoldCase{"bytes of no UTF-8 apart", "a\xff", "a\xfe", false},
                      FoldCase{"a sequence cut short is no letter", "\xc3", "\xc3\xa3", false},
                      FoldCase{"other letters", "file1", "file2", false},
                      // composed and decomposed é differ by more than case
                      FoldCase{"composed and decomposed", "e\xcc\x81", "\xc3\xa9", false}),
    [](const ::testing::TestParamInfo<FoldCase>& info) { return test::rowName(info.param.what); });

TEST(FoldedNamesTest, TheFirstNameClaimsItsFoldedForm) {
  FoldedNames names;
  EXPECT_EQ(names.Claim("Makefile"), nullptr);
  EXPECT_EQ(names.Claim("other"), nullptr);
  const std::string* earlier = names.Claim("makefile");
  ASSERT_NE(earlier, nullptr);
  EXPECT_EQ(*earlier, "Makefile");
  ASSERT_NE(names.Claim("MAKEFILE"), nullptr);
  EXPECT_EQ(*names.Claim("MAKEFILE"), "Makefile");
  EXPECT_EQ(names.Claim("Makefile"), nullptr);
}

}  // namespace
}  // namespace zelnor
