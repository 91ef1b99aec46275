// The command line: usage text, refused command lines and their status, operands and options.
#include <sys/stat.h>

#include "TestSupport.h"

namespace zelnor::test {
namespace {

using CommandLineTest = ZelnorTest;

struct RefusedCase {
  std::vector<std::string> args;
  std::string message;  // printed before the usage text
  int status;
};

TEST_F(CommandLineTest, PrintsUsageWithTheStatusOfEachCommandLine) {
  WriteFile("file", "data");
  const RefusedCase cases[] = {
      {{}, "insufficient arguments\n", 2},
      {{"-v"}, "insufficient arguments\n", 2},
      {{"file"}, "insufficient arguments\n", 2},
      {{"-h"}, "", 0},
      {{"--help"}, "", 0},
      {{"-v", "file"}, "", 2},
      {{"file", "-h", "copy"}, "", 0},
      {{"-x", "file", "copy"}, "that option is not acceptable\n", 2},
      {{"file", "copy", "--help"}, "that option is not acceptable\n", 2},
      {{"-r", "file", "missing"}, "the last argument must be a directory\n", 2},
      {{"file", "file", "file"}, "the last argument must be a directory\n", 2},
  };
  for (const RefusedCase& c : cases) {
    RunResult result = Run(c.args);
    EXPECT_EQ(result.out, c.message + kUsage) << ::testing::PrintToString(c.args);
    EXPECT_EQ(result.status, c.status) << ::testing::PrintToString(c.args);
    EXPECT_EQ(result.err, "");
  }
  EXPECT_FALSE(Exists("copy"));
}

TEST_F(CommandLineTest, MixesOptionsAndOperandsWhateverTheEnvironment) {
  WriteFile("file", "data");
  RunResult result = Run({"file", "-v", "copy"}, {.env = {"POSIXLY_CORRECT=1"}});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "file -> copy\n");
  EXPECT_EQ(ReadFile("copy"), "data");
}

TEST_F(CommandLineTest, CopiesEverySourceAndReportsAnyFailure) {
  WriteFile("one", "1");
  WriteFile("three", "3");
  MakeDir("dir");
  RunResult result = Run({"one", "missing", "three", "dir"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "Zelnor: cannot open missing\n");
  EXPECT_EQ(ReadFile("dir/one"), "1");
  EXPECT_EQ(ReadFile("dir/three"), "3");
}

}  // namespace
}  // namespace zelnor::test
