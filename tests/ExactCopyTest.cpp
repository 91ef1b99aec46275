// What a source holds is copied as it is: paths up to the limit exactly, and the files of procfs
// and sysfs as their reads give them, whatever size they report.
#include <sys/stat.h>

#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "CopyVariants.h"

namespace zelnor::test {
namespace {

class PathLimitTest : public CopyVariantRowTest<std::vector<std::string>> {};

// A tree entry whose joined path has exactly 1023 characters is copied, file or directory; one
// of 1024 is passed over. The copy's paths are two characters shorter, so only the walk's limit
// decides.
TEST_P(PathLimitTest, CopiesATreeEntryWhosePathIsExactlyAtTheLimit) {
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
  MakeDir("d");
  RunResult result = RunCopy(Case());
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "Zelnor: " + deep + "/" + tooLong + " Name too long\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(List(copied), (std::vector<std::string>{directory, file}));
  EXPECT_EQ(ReadFile(copied + "/" + file), "fits");
  EXPECT_TRUE(S_ISDIR(Lstat(copied + "/" + directory).st_mode));
}

const std::vector<std::string> kPathLimitArgs[] = {{"-r", "top/src", "d"},
                                                   {"-a", "top/src", "d"},
                                                   {"-r", "-b", "top/src", "d"},
                                                   {"-r", "-u", "top/src", "d"}};

INSTANTIATE_TEST_SUITE_P(
    Variants, PathLimitTest, inEveryVariant(kPathLimitArgs),
    [](const ::testing::TestParamInfo<std::tuple<CopyVariant, std::vector<std::string>>>& info) {
      return variantRowName(info, argsName(std::get<1>(info.param)));
    });

struct PseudoSource {
  const char* what;
  std::string path;  // relative: a file of the test's directory
  std::string faults;
};

struct ReadForm {
  const char* what;
  std::vector<std::string> args;  // "SOURCE" stands for the source
  std::string copy;               // where its copy lands ("SOURCE": its last component)
  bool existing;                  // an older "c" stands there already
};

const PseudoSource kPseudoSources[] = {
    {"proc with its size", "/proc/cmdline", ""},    // its size, no blocks
    {"proc without a size", "/proc/version", ""},   // no size
    {"sys", "/sys/devices/system/cpu/online", ""},  // a page
    {"first in-kernel copy moving nothing", "plain",
     "?ficlone:1+:EOPNOTSUPP,copy_file_range:1:zero"},
};

const ReadForm kReadForms[] = {
    {"new", {"SOURCE", "c"}, "c", false},
    {"backed up", {"-b", "SOURCE", "c"}, "c", true},
    {"updated", {"-u", "SOURCE", "c"}, "c", true},
    {"in a tree, through a link", {"-r", "tree", "out"}, "out/tree/link", false},
    {"archived", {"-a", "SOURCE", "out"}, "out/SOURCE", false},
};

// A source read in one form.
struct PseudoRead {
  const PseudoSource* source;
  const ReadForm* form;
};

void PrintTo(const PseudoRead& row, std::ostream* out) {
  *out << row.source->path << ", " << row.form->what;
}

std::vector<PseudoRead> pseudoReads() {
  std::vector<PseudoRead> rows;
  for (const PseudoSource& source : kPseudoSources)
    for (const ReadForm& form : kReadForms) rows.push_back({&source, &form});
  return rows;
}

class PseudoFileTest : public CopyVariantRowTest<PseudoRead> {};

// A file of procfs reports no size or the size of its content but no blocks; one of sysfs a
// page that its content does not fill. Each arrives holding what a read gives, as cat shows it,
// and so does a file whose first in-kernel copy moves nothing.
TEST_P(PseudoFileTest, CopiesFilesOfProcAndSysAsTheirReadsGiveThem) {
  if (!Exists("/proc/cmdline") || !Exists("/sys/devices/system/cpu/online"))
    GTEST_SKIP() << "this machine has no procfs or sysfs";
  const PseudoSource& source = *Case().source;
  const ReadForm& form = *Case().form;
  WriteFile("plain", std::string(3000, 'p') + "end");
  const std::string path = Path(source.path);
  const std::string expected = ReadFile(path);
  ASSERT_FALSE(expected.empty()) << path;
  const std::string leaf = path.substr(path.rfind('/') + 1);
  MakeDir("out");
  MakeDir("tree");
  MakeLink(path, "tree/link");
  if (form.existing) {
    WriteFile("c", "old");
    SetTimes("c", {1000, 0}, {1000, 0});
  }
  std::vector<std::string> args;
  for (const std::string& arg : form.args) args.push_back(arg == "SOURCE" ? path : arg);
  RunResult result = RunCopy(args, {}, source.faults);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  std::string copy = form.copy;
  if (copy.ends_with("SOURCE")) copy.replace(copy.size() - 6, 6, leaf);
  EXPECT_EQ(ReadFile(copy), expected);
  if (form.args[0] == std::string("-b")) {
    EXPECT_EQ(ReadFile("c.bak"), "old");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Variants, PseudoFileTest,
    ::testing::Combine(::testing::ValuesIn(kCopyVariants), ::testing::ValuesIn(pseudoReads())),
    [](const ::testing::TestParamInfo<std::tuple<CopyVariant, PseudoRead>>& info) {
      const PseudoRead& row = std::get<1>(info.param);
      return variantRowName(info, rowName(row.source->what) + "_" + rowName(row.form->what));
    });

}  // namespace
}  // namespace zelnor::test
