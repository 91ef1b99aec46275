// What a source holds is copied as it is: paths up to the limit exactly, and the files of procfs
// and sysfs as their reads give them, whatever size they report.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "CopyVariants.h"

namespace zelnor::test {
namespace {

using ExactCopyTest = CopyVariantTest;

INSTANTIATE_TEST_SUITE_P(Variants, ExactCopyTest, ::testing::ValuesIn(kCopyVariants),
                         copyVariantName);

// A tree entry whose joined path has exactly 1023 characters is copied, file or directory; one
// of 1024 is passed over. The copy's paths are two characters shorter, so only the walk's limit
// decides.
TEST_P(ExactCopyTest, CopiesATreeEntryWhosePathIsExactlyAtTheLimit) {
  std::string deep = "top/src";
  MakeDir("top");
  MakeDir("top/src");
  for (int level = 0; level < 4; ++level) {
    deep += "/" + std::string(200, static_cast<char>('p' + level));
    MakeDir(deep);
  }
  const std::string file(1022 - deep.size(), 'f'), directory(file.size(), 'e'),
      tooLong(file.size() + 1, 'g');
  ASSERT_EQ((deep + "/" + file).size(), 1023u);
  WriteFile(deep + "/" + file, "fits");
  MakeDir(deep + "/" + directory);
  WriteFile(deep + "/" + tooLong, "too long");
  const std::string copied = "d/" + deep.substr(4);
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-r", "top/src", "d"},
                                               {"-a", "top/src", "d"},
                                               {"-r", "-b", "top/src", "d"},
                                               {"-r", "-u", "top/src", "d"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    MakeDir("d");
    RunResult result = RunCopy(args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "Zelnor: " + deep + "/" + tooLong + " Name too long\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(List(copied), (std::vector<std::string>{directory, file}));
    EXPECT_EQ(ReadFile(copied + "/" + file), "fits");
    EXPECT_TRUE(S_ISDIR(Lstat(copied + "/" + directory).st_mode));
    std::filesystem::remove_all(Path("d"));
  }
}

}  // namespace
}  // namespace zelnor::test
