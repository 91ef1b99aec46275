// The command line: usage text, refused command lines and their status, operands and options.
#include <sys/stat.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace zelnor::test {
namespace {

using CommandLineTest = ZelnorTest;

// A command line that ends in the usage text with nothing copied. An empty message means the usage
// text stands alone, and that goes with either status: "-h" gives 0, while "-v file" gives 2.
struct RefusedCase {
  std::vector<std::string> args;
  std::string message;  // printed before the usage text
  int status;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of RefusedCase; a failure then shows the arguments instead of the bytes of the struct.
void PrintTo(const RefusedCase& c, std::ostream* out) { *out << ::testing::PrintToString(c.args); }

class RefusedCommandLineTest : public ZelnorTest,
                               public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedCommandLineTest, PrintsUsageWithTheStatusOfEachCommandLine) {
  const RefusedCase& c = GetParam();
  // The rows rely on what exists here: "file" is a regular file and "dangling" a link to nothing,
  // while "missing" and "copy" must stay absent.
  WriteFile("file", "data");
  MakeLink("nowhere", "dangling");
  // Taken after the setup and compared after the run, so that a refused command line which
  // creates, removes or alters a node fails the test.
  const std::string before = Describe(".");
  RunResult result = Run(c.args);
  // The message and the usage text are expected on standard output even when the status is 2;
  // standard error stays empty.
  EXPECT_EQ(result.out, c.message + kUsage);
  EXPECT_EQ(result.status, c.status);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(Describe("."), before);
  EXPECT_FALSE(Exists("copy"));
}

// The rows pin down which rule wins. Options count from left to right: "-h" before "-x" gives help
// with status 0, "-x" before "-h" is refused. "--help" is help only as the sole argument. A lone
// argument that is no help request gives "insufficient arguments", but two arguments with too few
// operands, such as "-v -r", give the usage text without a message. The directory rule starts at
// three operands, or at two under "-r". Test names are built from the arguments and must be
// unique, so no row may repeat another's.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, RefusedCommandLineTest,
    ::testing::Values(
        RefusedCase{{}, "insufficient arguments\n", 2},
        RefusedCase{{"-v"}, "insufficient arguments\n", 2},
        RefusedCase{{"file"}, "insufficient arguments\n", 2}, RefusedCase{{"-h"}, "", 0},
        RefusedCase{{"--help"}, "", 0}, RefusedCase{{"-v", "file"}, "", 2},
        RefusedCase{{"file", "-h", "copy"}, "", 0},
        RefusedCase{{"-x", "file", "copy"}, "that option is not acceptable\n", 2},
        RefusedCase{{"file", "copy", "--help"}, "that option is not acceptable\n", 2},
        RefusedCase{{"-r", "file", "missing"}, "the last argument must be a directory\n", 2},
        RefusedCase{{"file", "file", "file"}, "the last argument must be a directory\n", 2},
        RefusedCase{{"file", "copy", "-h"}, "", 0},
        RefusedCase{{"-v", "file", "copy", "-h", "-x"}, "", 0},
        RefusedCase{{"-vh", "file", "copy"}, "", 0},
        RefusedCase{{"-x", "-h", "file", "copy"}, "that option is not acceptable\n", 2},
        RefusedCase{{"--help", "file", "copy"}, "that option is not acceptable\n", 2},
        RefusedCase{{"--version", "file", "copy"}, "that option is not acceptable\n", 2},
        RefusedCase{{"file", "copy", "--version"}, "that option is not acceptable\n", 2},
        RefusedCase{{"-v", "--version"}, "that option is not acceptable\n", 2},
        RefusedCase{{"--progress"}, "insufficient arguments\n", 2},
        RefusedCase{{"--progress", "file"}, "", 2},
        RefusedCase{{"file", "--progress", "copy", "-h"}, "", 0},
        RefusedCase{{"--progress=yes", "file", "copy"}, "that option is not acceptable\n", 2},
        RefusedCase{{"-v", "-r"}, "", 2}, RefusedCase{{"--", "file"}, "", 2},
        RefusedCase{{"-r", "file", "file"}, "the last argument must be a directory\n", 2},
        RefusedCase{{"-r", "file", "dangling"}, "the last argument must be a directory\n", 2},
        RefusedCase{{"file", "file", "missing"}, "the last argument must be a directory\n", 2},
        RefusedCase{{"file", "file", "dangling"}, "the last argument must be a directory\n", 2}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return argsName(info.param.args); });

// The version alone, as the only argument; among others it is refused like any unknown option.
TEST_F(CommandLineTest, PrintsTheVersionAsTheOnlyArgument) {
  const std::string before = Describe(".");
  RunResult result = Run({"--version"});
  EXPECT_EQ(result.status, 0);
  // The version is joined in by literal concatenation, so ZELNOR_VERSION must expand to a string
  // literal.
  EXPECT_EQ(result.out, "zelnor " ZELNOR_VERSION "\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(Describe("."), before);
}

// "--" ends the options: what follows is an operand even when it looks like one.
TEST_F(CommandLineTest, TakesEverythingAfterDoubleDashAsOperands) {
  WriteFile("-h", "help");
  WriteFile("-x", "ex");
  MakeDir("dst");
  // Only the "-v" before the double dash acts as an option, which the printed lines confirm; a
  // "-h" taken as an option would print the usage text and copy nothing.
  RunResult result = Run({"-v", "--", "-h", "-x", "dst"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "-h -> dst/-h\n-x -> dst/-x\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(ReadFile("dst/-h"), "help");
  EXPECT_EQ(ReadFile("dst/-x"), "ex");
}

// The last of three operands, or of two under -r, may be a link: it is the directory the link
// leads to that must exist.
TEST_F(CommandLineTest, AcceptsALinkToADirectoryAsTheLastOperand) {
  // The description compared at the end contains the owner 0:0 for each node.
  REQUIRE_ROOT("the copies it expects are root's");
  WriteFile("one", "1");
  WriteFile("two", "2");
  MakeDir("tree");
  WriteFile("tree/leaf", "leaf");
  MakeDir("dst");
  MakeLink("dst", "link");
  RunResult result = Run({"one", "two", "link"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  result = Run({"-r", "tree", "link"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  // Describes the directory and not the link, so the copies of both runs must have arrived where
  // the link leads. The first number is the whole st_mode in octal: 40755 is a directory with
  // 0755, 100644 a regular file with 0644.
  EXPECT_EQ(Describe("dst"),
            "dst 40755 0:0\n"
            "dst/one 100644 0:0 data=1\n"
            "dst/tree 40755 0:0\n"
            "dst/tree/leaf 100644 0:0 data=leaf\n"
            "dst/two 100644 0:0 data=2\n");
}

class ArchiveTest : public ZelnorTest,
                    public ::testing::WithParamInterface<std::vector<std::string>> {};

// -a is -d, -p and -r together: the tree is copied, its link made again as a link, and every
// modification time kept.
TEST_P(ArchiveTest, ArchiveIsLinksPreserveAndRecursionTogether) {
  // The nanoseconds are not zero, so a copy that keeps whole seconds only would fail.
  constexpr struct timespec kOld = {1000000000, 123456789};
  MakeDir("src");
  WriteFile("src/file", "data");
  MakeLink("file", "src/link");
  // Set once the tree is complete, because making an entry in src moves the modification time of
  // src itself.
  for (const char* node : {"src/file", "src/link", "src"}) SetTimes(node, kOld, kOld);
  MakeDir("dst");
  std::vector<std::string> args = GetParam();
  args.insert(args.end(), {"src", "dst"});
  RunResult result = Run(args);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(List("dst/src"), (std::vector<std::string>{"file", "link"}));
  EXPECT_EQ(ReadFile("dst/src/file"), "data");
  EXPECT_TRUE(S_ISLNK(Lstat("dst/src/link").st_mode));
  EXPECT_EQ(LinkText("dst/src/link"), "file");
  // The directory is checked too: making its entries moves its time, so the old time can only be
  // there if it was set after them.
  for (const char* node : {"dst/src", "dst/src/file", "dst/src/link"}) {
    struct stat st = Lstat(node);
    EXPECT_EQ(st.st_mtim.tv_sec, kOld.tv_sec) << node;
    EXPECT_EQ(st.st_mtim.tv_nsec, kOld.tv_nsec) << node;
  }
}

INSTANTIATE_TEST_SUITE_P(Flags, ArchiveTest,
                         ::testing::Values(std::vector<std::string>{"-a"},
                                           std::vector<std::string>{"-dpr"},
                                           std::vector<std::string>{"-d", "-p", "-r"}),
                         [](const ::testing::TestParamInfo<std::vector<std::string>>& info) {
                           return argsName(info.param);
                         });

// The destination is the operand as given and copy is where the data lands; they differ for a
// directory, where "dst" yields "dst/file".
struct ForceCase {
  std::string destination;
  std::string out;
  std::string copy;
};

const ForceCase kForceCases[] = {
    {"new", "file -> new\n", "new"},
    {"old", "old is removed\nfile -> old\n", "old"},
    {"dst", "file -> dst/file\n", "dst/file"},
};

// A row of the table above, under one set of flags.
struct ForceRow {
  // Points into kForceCases, whose static lifetime keeps it valid while the tests run.
  const ForceCase* into;
  std::vector<std::string> flags;
};

void PrintTo(const ForceRow& row, std::ostream* out) {
  *out << ::testing::PrintToString(row.flags) << " into " << row.into->destination;
}

// Pairs each destination with each set of flags, 3 times 4 making 12 rows. Every set has "-v", so
// that the printed lines can be compared as well.
std::vector<ForceRow> forceRows() {
  std::vector<ForceRow> rows;
  // The loop variable must stay a reference: its address is stored in the row, and that of a
  // by-value copy would dangle.
  for (const ForceCase& c : kForceCases)
    for (const std::vector<std::string>& flags :
         {std::vector<std::string>{"-v"}, {"-v", "-f"}, {"-f", "-v", "-f"}, {"-vvf"}})
      rows.push_back({&c, flags});
  return rows;
}

class ForceTest : public ZelnorTest, public ::testing::WithParamInterface<ForceRow> {};

// -f is accepted and changes nothing, and an option given twice counts once.
TEST_P(ForceTest, ForceAndRepeatedOptionsChangeNothing) {
  const ForceCase& c = *GetParam().into;
  WriteFile("file", "data");
  MakeDir("dst");
  WriteFile("old", "old");
  const std::string before = Describe(".");
  std::vector<std::string> args = GetParam().flags;
  args.insert(args.end(), {"file", c.destination});
  RunResult result = Run(args);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, c.out);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(ReadFile(c.copy), "data");
  // Undoes the expected effect of the copy so that the final comparison exposes anything else left
  // behind. A new name is unlinked; where "old" itself was replaced, rewriting its content below
  // is enough.
  if (c.copy != "old") {
    EXPECT_EQ(unlink(Path(c.copy).c_str()), 0);
  }
  WriteFile("old", "old");
  EXPECT_EQ(Describe("."), before);
}

INSTANTIATE_TEST_SUITE_P(Flags, ForceTest, ::testing::ValuesIn(forceRows()),
                         [](const ::testing::TestParamInfo<ForceRow>& info) {
                           // The flags alone would repeat for each of the three destinations, and
                           // GoogleTest needs unique names.
                           return argsName(info.param.flags) + "_Into_" +
                                  info.param.into->destination;
                         });

// POSIXLY_CORRECT makes GNU getopt stop at the first operand. Here that would turn "-v" into an
// operand, leaving three with a last one that is no directory; the printed line shows it was still
// read as an option.
TEST_F(CommandLineTest, MixesOptionsAndOperandsWhateverTheEnvironment) {
  WriteFile("file", "data");
  RunResult result = Run({"file", "-v", "copy"}, {.env = {"POSIXLY_CORRECT=1"}});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "file -> copy\n");
  EXPECT_EQ(ReadFile("copy"), "data");
}

// The missing source stands between two good ones: "three" must still be copied after the failure,
// and that later success must not reset the status to 0.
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
