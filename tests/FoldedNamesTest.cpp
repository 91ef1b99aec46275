// Names that differ only in case fold alike, letters of any script; bytes that are no UTF-8 are
// kept apart; of names that fold alike the first claims the folded name.
#include "FoldedNames.h"

#include <gtest/gtest.h>

namespace zelnor {
namespace {

struct FoldCase {
  const char* a;
  const char* b;
  bool alike;
};

TEST(FoldedNamesTest, FoldsOnlyCase) {
  const FoldCase cases[] = {
      {"Makefile", "makefile", true},
      {"README.md", "readme.MD", true},
      {"\xc3\x85ngstr\xc3\xb6m", "\xc3\xa5NGSTR\xc3\x96M", true},  // Ångström, åNGSTRÖM
      {"\xce\xa3\xce\xbf\xcf\x86\xce\xaf\xce\xb1", "\xcf\x83\xce\xbf\xcf\x86\xce\xaf\xce\xb1",
       true},  // Σοφία, σοφία
      {"a\xff", "A\xff", true},
      {"a\xff", "a\xfe", false},
      {"\xc3", "\xc3\xa3", false},  // a sequence cut short is no letter
      {"file1", "file2", false},
      {"e\xcc\x81", "\xc3\xa9", false},  // composed and decomposed é differ by more than case
  };
  for (const FoldCase& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(foldedName(c.a) == foldedName(c.b), c.alike);
  }
}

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
