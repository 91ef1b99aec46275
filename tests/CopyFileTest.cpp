// Copying regular files: the copy's name, its bytes whatever their count and file system, the
// sources that are turned away or silently passed over, and the failures of opening, creating,
// reading and writing, none of which leaves a temporary or a partial copy behind.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "TestSupport.h"

namespace zelnor::test {
namespace {

// Common base of the fixtures here. They add their parameter type with WithParamInterface, or
// inherit it through CopyFailureTest, and share these helpers for building sources and removing
// copies.
class CopyFileTest : public ZelnorTest {
 protected:
  // A fresh directory that the unprivileged user may write in.
  void MakeOpenDir(const std::string& relative) {
    // Giving a directory to another user takes root, so the tests that call this check
    // REQUIRE_ROOT first. The directory must exist before its owner can be changed.
    MakeDir(relative);
    Chown(relative, kNobody, kNogroup);
  }

  void Remove(const std::string& relative) {
    // Tests remove the expected copy before they describe the tree again, so what still differs is
    // something the copier left behind. The assertion ends only this helper, not the test that
    // called it, which goes on to its remaining checks.
    ASSERT_EQ(unlink(Path(relative).c_str()), 0) << relative;
  }

  // The sources of the tests of the file size limit.
  void MakeWriteSources();
};

// Bytes without a short period, so that a chunk written twice, skipped or misplaced shows.
std::string noise(size_t size) {
  // A size of 0 gives an empty string and the loop below does nothing.
  std::string bytes(size, '\0');
  // The fixed seed makes the bytes depend on the size alone. A test can therefore call noise again
  // with the same size to get the expected data instead of keeping it.
  uint32_t state = 12345;
  for (char& byte : bytes) {
    // Unsigned arithmetic wraps modulo 2^32, which the generator relies on. The first step turns
    // 12345 into 3554416254.
    state = state * 1103515245u + 12345u;
    // The top byte is taken because the low bits of such a generator repeat quickly: its lowest
    // byte comes round again after 256 steps. From the first state, 3554416254, this gives 211.
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

// Not a multiple of the transfer buffer: 3500007 is three chunks of 1,000,000 bytes and a rest of
// 500,007. The write limits below are chosen against this size.
constexpr size_t kBigSize = 3500007;

void CopyFileTest::MakeWriteSources() {
  // These files are written by the test itself, before Run is given a size limit, so the limit
  // acts on the copier's writes and not on the making of its sources.
  WriteFile("big", noise(kBigSize));
  WriteFile("one", "1");
  WriteFile("empty", "");
  MakeDir("dst");
}

// Takes its argument by value, so the row's own vector, which GetParam hands out as const, stays
// as it is. The option goes first, ahead of options and operands in the row.
std::vector<std::string> withVerbose(std::vector<std::string> args) {
  args.insert(args.begin(), "-v");
  return args;
}

// Rows fill the members by position, so a new member belongs at the end or every row must change.
// Only args and out have "@" expanded; copy is used as written, relative to the test's directory.
struct NameCase {
  const char* what;
  std::vector<std::string> args;  // run with -v; "@" stands for the test's directory
  int status;
  std::string out;   // "@" stands for the test's directory
  std::string copy;  // where the copy must be, empty when none is made
  std::string data;
  // The default lets the rows that succeed stop at data, and the test then demands that standard
  // error is empty.
  std::string err = "";  // the reason given on standard error
};

// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stay in the namespace of the
// type it prints. The same holds for the other overloads below.
void PrintTo(const NameCase& c, std::ostream* out) { *out << ::testing::PrintToString(c.args); }

class CopyNameTest : public CopyFileTest, public ::testing::WithParamInterface<NameCase> {
 protected:
  // text with each "@" replaced by the test's directory.
  std::string Expand(std::string text) const {
    // The search resumes after the inserted directory, not inside it. Otherwise a directory whose
    // own path holds an '@' would be expanded again without end. With dir_ "/tmp/t", "@/dst"
    // becomes "/tmp/t/dst" and the next search starts at index 6.
    for (size_t at = 0; (at = text.find('@', at)) != std::string::npos; at += dir_.size())
      text.replace(at, 1, dir_);
    return text;
  }
};

// The copy takes the source's last component inside a directory, one '/' always inserted, and
// the destination operand's own name otherwise. A trailing '/' names no file.
TEST_P(CopyNameTest, NamesTheCopyAfterTheDestinationAndTheSourcesLastComponent) {
  const NameCase& c = GetParam();
  WriteFile("file", "top");
  MakeDir("a");
  MakeDir("a/b");
  WriteFile("a/b/deep", "deep");
  WriteFile("plain", "plain");
  MakeDir("dst");
  // The link is in place so that a row can show that a link to a directory counts as a directory:
  // the output names dstlink/file while the data is found in dst/file.
  MakeLink("dst", "dstlink");
  // Taken once all sources stand and before the copier runs. Anything created above must stay
  // above this line, or the last comparison fails.
  const std::string before = Describe(".");
  std::vector<std::string> args;
  for (const std::string& arg : c.args) args.push_back(Expand(arg));
  RunResult result = Run(withVerbose(args));
  EXPECT_EQ(result.status, c.status);
  EXPECT_EQ(result.out, Expand(c.out));
  EXPECT_EQ(result.err, c.err);
  // Rows with an empty copy expect a failure. For them nothing is removed, so the final comparison
  // itself proves that no file was made.
  if (!c.copy.empty()) {
    EXPECT_EQ(ReadFile(c.copy), c.data);
    Remove(c.copy);
  }
  EXPECT_EQ(Describe("."), before);
}

// The printed name is the joined text, not a tidied path: "dst/" and "file" give "dst//file",
// which the file system resolves to dst/file. The last three rows differ in their reason: a slash
// after a regular file gives ENOTDIR, after a name that does not exist ENOENT.
INSTANTIATE_TEST_SUITE_P(
    Names, CopyNameTest,
    ::testing::Values(
        NameCase{"into a directory", {"file", "dst"}, 0, "file -> dst/file\n", "dst/file", "top"},
        NameCase{"the last component",
                 {"a/b/deep", "dst"},
                 0,
                 "a/b/deep -> dst/deep\n",
                 "dst/deep",
                 "deep"},
        NameCase{"a slash always inserted",
                 {"./file", "dst/"},
                 0,
                 "./file -> dst//file\n",
                 "dst/file",
                 "top"},
        NameCase{"into a link to a directory",
                 {"file", "dstlink"},
                 0,
                 "file -> dstlink/file\n",
                 "dst/file",
                 "top"},
        NameCase{"into an absolute directory",
                 {"file", "@/dst"},
                 0,
                 "file -> @/dst/file\n",
                 "dst/file",
                 "top"},
        NameCase{"an absolute source",
                 {"@/a/b/deep", "dst"},
                 0,
                 "@/a/b/deep -> dst/deep\n",
                 "dst/deep",
                 "deep"},
        NameCase{"a new name", {"file", "new"}, 0, "file -> new\n", "new", "top"},
        NameCase{"a new name in a directory",
                 {"a/b/deep", "a/new"},
                 0,
                 "a/b/deep -> a/new\n",
                 "a/new",
                 "deep"},
        NameCase{"a file named with a slash",
                 {"file/", "dst"},
                 1,
                 "Zelnor: cannot open file/\n",
                 "",
                 "",
                 reason("file/", ENOTDIR)},
        NameCase{"a missing directory named with a slash",
                 {"file", "missing/"},
                 1,
                 "Zelnor: missing/ cannot be created\n",
                 "",
                 "",
                 reason("missing/", ENOENT)},
        NameCase{"a file as a directory named with a slash",
                 {"file", "plain/"},
                 1,
                 "Zelnor: plain/ cannot be created\n",
                 "",
                 "",
                 reason("plain/", ENOTDIR)}),
    rowWhat<NameCase>);

// count directory names of 99 characters each, joined by '/'.
std::string deepPath(int count) {
  std::string path;
  // The separator is put before each name but the first, so count names give count * 99 + count -
  // 1 characters. A count of 2 gives 99 + 1 + 99 = 199.
  for (int i = 0; i < count; ++i) path += (path.empty() ? "" : "/") + std::string(99, 'd');
  return path;
}

// The members describe how the test builds its operands; joined says whether the copy must be made
// or refused as too long. The length leaves out the "./" that dotted puts in front.
struct LengthCase {
  const char* what;
  bool slash;     // the destination ends in '/'
  size_t length;  // of the source's name
  bool dotted;    // the source is named through "./"
  bool joined;
};

void PrintTo(const LengthCase& c, std::ostream* out) { *out << c.what; }

class NameLengthTest : public CopyFileTest, public ::testing::WithParamInterface<LengthCase> {};

// The destination and the last component may add up to 1022 characters, the joined path to
// 1023; one more is refused before anything is opened or made.
TEST_P(NameLengthTest, JoinsNamesUpToTheLengthLimit) {
  const LengthCase& c = GetParam();
  const std::string dir = deepPath(8);  // 8 * 99 + 7 = 799 characters
  ASSERT_EQ(dir.size(), 799u);
  // Each path is the parent of the next one, so the directories have to be made from the
  // shallowest to the deepest.
  for (int depth = 1; depth <= 8; ++depth) MakeDir(deepPath(depth));
  // The three names stay below the usual 255-character limit on a single component, so a refusal
  // comes from the joined length and not from the name itself.
  const std::string name222(222, 'f'), name223(223, 'f'), name224(224, 'f');
  // All three files hold "fff", so the check of the copy's contents need not depend on the length
  // under test.
  for (const std::string& name : {name222, name223, name224}) WriteFile(name, name.substr(0, 3));
  const std::string destination = dir + (c.slash ? "/" : "");
  const std::string source = (c.dotted ? "./" : "") + std::string(c.length, 'f');
  const std::string before = Describe(".");
  // Without a '/' rfind returns npos, and adding 1 wraps to 0, so the whole name is kept. For
  // "./fff" the slash is at 1 and the component starts at 2.
  const std::string component = source.substr(source.rfind('/') + 1);
  // The slash is added even when the destination already ends in one, so that ending costs a
  // character of the name: 799 + 1 + 223 = 1023, but 800 + 1 + 222 = 1023.
  const std::string joined = destination + "/" + component;
  RunResult result = Run({"-v", source, destination});
  EXPECT_EQ(result.err, "");
  if (c.joined) {
    EXPECT_EQ(joined.size(), 1023u);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, source + " -> " + joined + "\n");
    EXPECT_EQ(ReadFile(dir + "/" + component), "fff");
    Remove(dir + "/" + component);
  } else {
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "Zelnor: " + joined + " name too long\n");
  }
  EXPECT_EQ(Describe("."), before);
}

// The row through dot has a source of 225 characters and is still copied, which shows that only
// the last component counts towards the joined length. Each refused row is one character longer
// than an accepted one.
INSTANTIATE_TEST_SUITE_P(
    Lengths, NameLengthTest,
    ::testing::Values(LengthCase{"joined to 1023", false, 223, false, true},
                      LengthCase{"joined to 1023 through dot", false, 223, true, true},
                      LengthCase{"joined to 1024", false, 224, false, false},
                      LengthCase{"joined to 1023 after a slash", true, 222, false, true},
                      LengthCase{"joined to 1024 after a slash", true, 223, false, false}),
    rowWhat<LengthCase>);

class EveryByteTest : public CopyFileTest,
                      public ::testing::WithParamInterface<std::tuple<size_t, const char*>> {};

// Sizes around the 1,000,000-byte transfer buffer, into the source's own file system (copied
// in the kernel) and into another one (through the buffer).
TEST_P(EveryByteTest, CopiesEveryByteWhateverTheSize) {
  REQUIRE_ROOT("mounts a tmpfs");
  const auto [size, destination] = GetParam();
  // The mount is held by a local, so it lasts until the test's checks are done. "same" is an
  // ordinary directory beside src and so shares its file system.
  ScopedMount other(Path("other"), "tmpfs");
  ASSERT_TRUE(other.Mounted());
  MakeDir("same");
  const std::string data = noise(size);
  WriteFile("src", data);
  const std::string copy = std::string(destination) + "/src";
  RunResult result = Run({"-v", "src", destination});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "src -> " + copy + "\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(Lstat(copy).st_size, static_cast<off_t>(size));
  // Compared inside EXPECT_TRUE so that a mismatch prints a short message and not two strings of
  // up to 3.5 million bytes.
  EXPECT_TRUE(ReadFile(copy) == data) << "the bytes differ";
  // The copy must be the sole entry, so a temporary left beside it fails the test even when the
  // bytes are right.
  EXPECT_EQ(List(destination), std::vector<std::string>{"src"});
  Remove(copy);
}

// Combine runs each of the six sizes against both destinations, twelve tests in all. 999999 and
// 1000000 fit in one buffer, 1000001 leaves a single byte for a second round, and 3500007 takes
// three full rounds and a shorter one.
INSTANTIATE_TEST_SUITE_P(Sizes, EveryByteTest,
                         ::testing::Combine(::testing::Values(size_t{0}, size_t{1}, size_t{999999},
                                                              size_t{1000000}, size_t{1000001},
                                                              size_t{3500007}),
                                            ::testing::Values("same", "other")),
                         [](const ::testing::TestParamInfo<std::tuple<size_t, const char*>>& info) {
                           // GoogleTest needs names that are unique within the suite and made of
                           // letters, digits and underscores. Size and destination together tell
                           // the rows apart.
                           return std::to_string(std::get<0>(info.param)) + "BytesInto" +
                                  rowName(std::get<1>(info.param));
                         });

// Each pair of file systems that cannot copy in the kernel is remembered, but only a few are:
// a copy from more of them than that must still go through the buffer, not try again forever.
TEST_F(CopyFileTest, CopiesFromManyFileSystemsThatCannotCopyInTheKernel) {
  REQUIRE_ROOT("mounts tmpfs file systems");
  constexpr int kFileSystems = 12;
  // All the mounts have to exist at the same time while the copier runs once. Holding them by
  // pointer lets the vector grow without moving a mount object.
  std::vector<std::unique_ptr<ScopedMount>> mounts;
  std::vector<std::string> args = {"-v"};
  std::string expected;
  for (int i = 0; i < kFileSystems; ++i) {
    // The number is part of the file name as well, because all the files land in the same dst and
    // equal names would collide.
    const std::string dir = "fs" + std::to_string(i), file = dir + "/f" + std::to_string(i);
    mounts.push_back(std::make_unique<ScopedMount>(Path(dir), "tmpfs"));
    ASSERT_TRUE(mounts.back()->Mounted());
    // The sizes run from 1000 to 1011 bytes, so data copied under the wrong name shows as a
    // mismatch.
    WriteFile(file, noise(1000 + i));
    args.push_back(file);
    expected += file + " -> dst/f" + std::to_string(i) + "\n";
  }
  MakeDir("dst");
  args.push_back("dst");
  // The time limit turns a copier that keeps trying the kernel copy into a failed test instead of
  // a hanging one.
  RunResult result = Run(args, {.timeLimit = 60});
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, expected);
  EXPECT_EQ(result.err, "");
  for (int i = 0; i < kFileSystems; ++i)
    EXPECT_TRUE(ReadFile("dst/f" + std::to_string(i)) == noise(1000 + i)) << i;
}

// A file whose size says 0 while reading it gives data is copied to the end of its data.
TEST_F(CopyFileTest, ReadsAFileToItsEndWhateverItsSizeSays) {
  // Checks the premise of the test. If the kernel reported a real size here, the copy would
  // succeed without showing anything about reading on to the end.
  ASSERT_EQ(Lstat("/proc/version").st_size, 0);
  const std::string expected = ReadFile("/proc/version");
  // An empty source would let a copier that trusts the size of 0 pass.
  ASSERT_NE(expected, "");
  MakeDir("dst");
  RunResult result = Run({"-v", "/proc/version", "dst"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "/proc/version -> dst/version\n");
  EXPECT_EQ(ReadFile("dst/version"), expected);
}

// Shared by the directory and the special file tests. The arguments are given without -v, which
// the tests add, and out is the complete standard output expected.
struct TurnedAwayCase {
  std::vector<std::string> args;
  std::string out;
};

void PrintTo(const TurnedAwayCase& c, std::ostream* out) {
  *out << ::testing::PrintToString(c.args);
}

// The name is built from the arguments alone, so two rows of one suite must not have the same
// ones.
std::string turnedAwayName(const ::testing::TestParamInfo<TurnedAwayCase>& info) {
  return argsName(info.param.args);
}

class OmittedDirectoryTest : public CopyFileTest,
                             public ::testing::WithParamInterface<TurnedAwayCase> {};

TEST_P(OmittedDirectoryTest, OmitsADirectoryWithoutRecursion) {
  const TurnedAwayCase& c = GetParam();
  MakeDir("sub");
  // Gives the directory some content, so that a copier that went into it would leave a trace in
  // the tree.
  WriteFile("sub/inside", "x");
  MakeDir("dst");
  const std::string before = Describe(".");
  RunResult result = Run(withVerbose(c.args));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, c.out);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(Describe("."), before);
}

// The message repeats the operand as typed, with its trailing slash. The last row shows that -d,
// -p, -u and -b together still do not turn on recursion.
INSTANTIATE_TEST_SUITE_P(
    Operands, OmittedDirectoryTest,
    ::testing::Values(TurnedAwayCase{{"sub", "copy"}, "Zelnor: sub: omitting directory\n"},
                      TurnedAwayCase{{"sub", "dst"}, "Zelnor: sub: omitting directory\n"},
                      TurnedAwayCase{{"sub/", "dst"}, "Zelnor: sub/: omitting directory\n"},
                      TurnedAwayCase{{"-d", "-p", "-u", "-b", "sub", "dst"},
                                     "Zelnor: sub: omitting directory\n"}),
    turnedAwayName);

class SpecialFileTest : public CopyFileTest,
                        public ::testing::WithParamInterface<TurnedAwayCase> {};

// FIFOs, devices and sockets are passed over without a word and without a copy, also among
// sources that are copied.
TEST_P(SpecialFileTest, PassesOverFifosDevicesAndSockets) {
  REQUIRE_ROOT("makes device nodes");
  const TurnedAwayCase& c = GetParam();
  ASSERT_EQ(mknod(Path("char").c_str(), S_IFCHR | 0644, makedev(1, 3)), 0);
  ASSERT_EQ(mknod(Path("block").c_str(), S_IFBLK | 0644, makedev(7, 0)), 0);
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  const std::string sockPath = Path("sock");
  // Strictly less, because the path needs room for its terminating null. string::copy writes none;
  // the zero that follows the path comes from the empty initializer of address.
  ASSERT_LT(sockPath.size(), sizeof address.sun_path);
  sockPath.copy(address.sun_path, sockPath.size());
  // Binding is what creates the socket's node in the file system, so it must come before the tree
  // is described.
  ASSERT_EQ(bind(sock, reinterpret_cast<struct sockaddr*>(&address), sizeof address), 0);
  WriteFile("file", "data");
  MakeDir("dst");
  {
    // The inner block keeps the FIFO helper alive through the run and both descriptions of the
    // tree, and ends it before the socket is closed.
    FeedingFifo fifo(Path("fifo"));
    const std::string before = Describe(".");
    RunResult result = Run(withVerbose(c.args));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, "");
    // A row that expects output is one where "file" is copied among the special files, so its copy
    // has to go before the trees are compared.
    if (!c.out.empty()) Remove("dst/file");
    EXPECT_EQ(Describe("."), before);
  }
  close(sock);
}

// Special files do not count as failures: status 0 is expected in all rows. The last row puts a
// regular file between special ones to show that passing over a source does not stop the ones
// after it.
INSTANTIATE_TEST_SUITE_P(
    Operands, SpecialFileTest,
    ::testing::Values(TurnedAwayCase{{"fifo", "copy"}, ""}, TurnedAwayCase{{"fifo", "dst"}, ""},
                      TurnedAwayCase{{"/dev/null", "copy"}, ""},
                      TurnedAwayCase{{"/dev/null", "dst"}, ""}, TurnedAwayCase{{"char", "dst"}, ""},
                      TurnedAwayCase{{"block", "copy"}, ""}, TurnedAwayCase{{"sock", "dst"}, ""},
                      TurnedAwayCase{{"fifo", "char", "file", "block", "sock", "dst"},
                                     "file -> dst/file\n"}),
    turnedAwayName);

// The defaults run the copier as root without a size limit. Rows are filled by position, so one
// that sets fileSizeLimit must also write out uid, even when it is 0.
struct FailureCase {
  std::vector<std::string> args;  // run with -v
  std::string out;
  std::string err;  // the reason given on standard error
  uid_t uid = 0;
  rlim_t fileSizeLimit = RLIM_INFINITY;
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << ::testing::PrintToString(c.args); }

std::string failureName(const ::testing::TestParamInfo<FailureCase>& info) {
  return argsName(info.param.args);
}

// Each failure prints its message, returns 1 and leaves the test's tree exactly as it was: no
// copy, no partial copy, no temporary.
class CopyFailureTest : public CopyFileTest, public ::testing::WithParamInterface<FailureCase> {
 protected:
  // Called last in each failure test, after the sources are made, since the tree is recorded here.
  // The signal is checked apart from the status, so a copier killed by SIGXFSZ is told from one
  // that reports the error and returns 1.
  void Expect(const FailureCase& c) {
    const std::string before = Describe(".");
    RunResult result = Run(withVerbose(c.args), {.uid = c.uid, .fileSizeLimit = c.fileSizeLimit});
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(Describe("."), before);
  }
};

class ReadErrorTest : public CopyFailureTest {};

TEST_P(ReadErrorTest, ReportsAReadError) {
  REQUIRE_ROOT("mounts a tmpfs");
  ScopedMount other(Path("other"), "tmpfs");
  ASSERT_TRUE(other.Mounted());
  MakeDir("dst");
  MakeDir("dir");
  // Here the link is followed, opening the directory succeeds and it is the read that fails, with
  // EISDIR. That row expects "Traverse dir" on standard output ahead of the error.
  MakeLink("dir", "dirlink");
  Expect(GetParam());
}

// Reading a process's memory at offset 0 fails: nothing is mapped there.
INSTANTIATE_TEST_SUITE_P(Sources, ReadErrorTest,
                         ::testing::Values(FailureCase{{"/proc/self/mem", "dst"},
                                                       "Zelnor: /proc/self/mem read error\n",
                                                       reason("/proc/self/mem", EIO)},
                                           FailureCase{{"/proc/self/mem", "copy"},
                                                       "Zelnor: /proc/self/mem read error\n",
                                                       reason("/proc/self/mem", EIO)},
                                           FailureCase{{"/proc/self/mem", "other"},
                                                       "Zelnor: /proc/self/mem read error\n",
                                                       reason("/proc/self/mem", EIO)},
                                           FailureCase{{"dirlink", "dst/copy"},
                                                       "Traverse dir\nZelnor: dirlink read error\n",
                                                       reason("dirlink", EISDIR)}),
                         failureName);

class WriteErrorTest : public CopyFailureTest {};

// RLIMIT_FSIZE makes a real write fail part way (the copier ignores SIGXFSZ); a limit of
// exactly the file's size is enough.
TEST_P(WriteErrorTest, ReportsAWriteErrorAndLeavesNoPartialCopy) {
  REQUIRE_ROOT("mounts a tmpfs");
  ScopedMount other(Path("other"), "tmpfs");
  ASSERT_TRUE(other.Mounted());
  MakeWriteSources();
  Expect(GetParam());
}

// The limits stop the write at different points. kBigSize - 1 leaves out just the last byte;
// 1500000 falls within the second buffer when the copy goes to the other file system; 999999 cuts
// the first buffer one byte short; and 0 refuses the very first byte.
INSTANTIATE_TEST_SUITE_P(
    Limits, WriteErrorTest,
    ::testing::Values(
        FailureCase{{"big", "dst"},
                    "Zelnor: dst/big write error\n",
                    reason("dst/big", EFBIG),
                    0,
                    kBigSize - 1},
        FailureCase{
            {"big", "copy"}, "Zelnor: copy write error\n", reason("copy", EFBIG), 0, 1500000},
        FailureCase{{"big", "other"},
                    "Zelnor: other/big write error\n",
                    reason("other/big", EFBIG),
                    0,
                    1500000},
        FailureCase{{"big", "other/copy"},
                    "Zelnor: other/copy write error\n",
                    reason("other/copy", EFBIG),
                    0,
                    999999},
        FailureCase{
            {"one", "dst"}, "Zelnor: dst/one write error\n", reason("dst/one", EFBIG), 0, 0}),
    failureName);

// The source must be a plain name without a '/', since the test joins it to the destination to
// find the copy.
struct FitsCase {
  const char* what;
  const char* source;
  const char* destination;
  rlim_t limit;
};

void PrintTo(const FitsCase& c, std::ostream* out) { *out << c.what; }

class WriteLimitFitsTest : public CopyFileTest, public ::testing::WithParamInterface<FitsCase> {};

// A file of exactly the size limit is copied whole, the in-kernel copy and the buffer alike.
TEST_P(WriteLimitFitsTest, CopiesAFileOfExactlyTheSizeLimit) {
  REQUIRE_ROOT("mounts a tmpfs");
  ScopedMount other(Path("other"), "tmpfs");
  ASSERT_TRUE(other.Mounted());
  MakeWriteSources();
  const FitsCase& c = GetParam();
  // Run without -v, so a successful copy must print nothing.
  RunResult result = Run({c.source, c.destination}, {.fileSizeLimit = c.limit});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  const std::string copy = std::string(c.destination) + "/" + c.source;
  EXPECT_TRUE(ReadFile(copy) == ReadFile(c.source)) << "the bytes differ";
  EXPECT_EQ(List(c.destination), std::vector<std::string>{c.source});
  Remove(copy);
}

// The empty file passes under a limit of 0 because it has no byte to write, while the one-byte
// file in the previous suite fails under the same limit.
INSTANTIATE_TEST_SUITE_P(Limits, WriteLimitFitsTest,
                         ::testing::Values(FitsCase{"big into dst", "big", "dst", kBigSize},
                                           FitsCase{"big into other", "big", "other", kBigSize},
                                           FitsCase{"empty into dst", "empty", "dst", 0}),
                         rowWhat<FitsCase>);

class UnopenedSourceTest : public CopyFailureTest {};

// The source is opened before the destination is made, so a source that cannot be opened wins
// over a destination that could not be made either.
TEST_P(UnopenedSourceTest, ReportsASourceThatCannotBeOpened) {
  REQUIRE_ROOT("runs the copier as another user");
  // Mode 0000 does not stop root, so the rows that expect EACCES run as kNobody.
  WriteFile("secret", "s", 0000);
  // Here it is the directory that keeps the user out: without search permission on it, the file
  // inside cannot be opened whatever its own mode.
  MakeDir("private", 0700);
  WriteFile("private/file", "p");
  MakeOpenDir("out");
  MakeDir("closed");
  Expect(GetParam());
}

// Two rows pair a bad source with a bad destination: secret with closed, and missing with
// nodir/copy. Their errors could be alike, EACCES or ENOENT on both sides, so it is the name in
// the message that shows which one was met first.
INSTANTIATE_TEST_SUITE_P(Sources, UnopenedSourceTest,
                         ::testing::Values(FailureCase{{"secret", "out"},
                                                       "Zelnor: cannot open secret\n",
                                                       reason("secret", EACCES),
                                                       kNobody},
                                           FailureCase{{"secret", "out/copy"},
                                                       "Zelnor: cannot open secret\n",
                                                       reason("secret", EACCES),
                                                       kNobody},
                                           FailureCase{{"private/file", "out"},
                                                       "Zelnor: cannot open private/file\n",
                                                       reason("private/file", EACCES),
                                                       kNobody},
                                           FailureCase{{"missing", "out"},
                                                       "Zelnor: cannot open missing\n",
                                                       reason("missing", ENOENT),
                                                       kNobody},
                                           FailureCase{{"secret", "closed"},
                                                       "Zelnor: cannot open secret\n",
                                                       reason("secret", EACCES),
                                                       kNobody},
                                           FailureCase{{"missing", "nodir/copy"},
                                                       "Zelnor: cannot open missing\n",
                                                       reason("missing", ENOENT)}),
                         failureName);

class UncreatedDestinationTest : public CopyFailureTest {};

TEST_P(UncreatedDestinationTest, ReportsADestinationThatCannotBeCreated) {
  REQUIRE_ROOT("runs the copier as another user");
  WriteFile("file", "data");
  WriteFile("plain", "plain");
  // Stays with the user who runs the tests, unlike a directory from MakeOpenDir, so kNobody may
  // not create files in it.
  MakeDir("closed");
  Expect(GetParam());
}

// The message names the final destination, joined or as given, and not a temporary. The rows for
// nodir and plain keep the default root user because a missing parent or a file used as a
// directory fails for root too.
INSTANTIATE_TEST_SUITE_P(Destinations, UncreatedDestinationTest,
                         ::testing::Values(FailureCase{{"file", "closed"},
                                                       "Zelnor: closed/file cannot be created\n",
                                                       reason("closed/file", EACCES),
                                                       kNobody},
                                           FailureCase{{"file", "closed/copy"},
                                                       "Zelnor: closed/copy cannot be created\n",
                                                       reason("closed/copy", EACCES),
                                                       kNobody},
                                           FailureCase{{"file", "nodir/copy"},
                                                       "Zelnor: nodir/copy cannot be created\n",
                                                       reason("nodir/copy", ENOENT)},
                                           FailureCase{{"file", "plain/copy"},
                                                       "Zelnor: plain/copy cannot be created\n",
                                                       reason("plain/copy", ENOTDIR)}),
                         failureName);

// The second operand also serves as the test's name, so it has to be unique and made of characters
// GoogleTest accepts.
struct SecondFailsCase {
  std::string second;
  std::string message;
  std::string err;  // the reason given on standard error
  rlim_t fileSizeLimit = RLIM_INFINITY;
};

void PrintTo(const SecondFailsCase& c, std::ostream* out) { *out << c.second; }

class SecondFailsTest : public CopyFileTest,
                        public ::testing::WithParamInterface<SecondFailsCase> {};

// Every source is attempted in order whatever the one before it did; one failure makes the
// status 1.
TEST_P(SecondFailsTest, CopiesTheOtherSourcesWhenTheSecondFails) {
  REQUIRE_ROOT("runs the copier as another user");
  const SecondFailsCase& c = GetParam();
  WriteFile("one", "1");
  WriteFile("three", "3");
  WriteFile("secret", "s", 0000);
  // Two bytes against a limit of 1, so this file fails while the one-byte files around it still
  // fit under the same limit.
  WriteFile("big", "22");
  MakeDir("sub");
  // The copier runs as kNobody, so the destination has to belong to that user or the first and
  // third copies would fail as well.
  MakeOpenDir("out");
  RunResult result = Run({"-v", "one", c.second, "three", "out"},
                         {.uid = kNobody, .fileSizeLimit = c.fileSizeLimit});
  EXPECT_EQ(result.status, 1);
  // The message is expected between the two copy lines, which proves the order in which the
  // sources are handled as well as the fact that the third is reached.
  EXPECT_EQ(result.out, "one -> out/one\n" + c.message + "three -> out/three\n");
  EXPECT_EQ(result.err, c.err);
  // Rules out a partial out/big, an out/sub and a leftover temporary in one check.
  EXPECT_EQ(List("out"), (std::vector<std::string>{"one", "three"}));
  EXPECT_EQ(ReadFile("out/one"), "1");
  EXPECT_EQ(ReadFile("out/three"), "3");
}

// The omitted directory gives no reason on standard error, because no system call failed; the
// other rows pair their message with the errno text.
INSTANTIATE_TEST_SUITE_P(
    Seconds, SecondFailsTest,
    ::testing::Values(
        SecondFailsCase{"missing", "Zelnor: cannot open missing\n", reason("missing", ENOENT)},
        SecondFailsCase{"secret", "Zelnor: cannot open secret\n", reason("secret", EACCES)},
        SecondFailsCase{"sub", "Zelnor: sub: omitting directory\n", ""},
        SecondFailsCase{"big", "Zelnor: out/big write error\n", reason("out/big", EFBIG), 1}),
    [](const ::testing::TestParamInfo<SecondFailsCase>& info) { return info.param.second; });

}  // namespace
}  // namespace zelnor::test
