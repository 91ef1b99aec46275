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
#include <string>
#include <vector>

#include "TestSupport.h"

namespace zelnor::test {
namespace {

class CopyFileTest : public ZelnorTest {
 protected:
  // A fresh directory that the unprivileged user may write in.
  void MakeOpenDir(const std::string& relative) {
    MakeDir(relative);
    Chown(relative, kNobody, kNogroup);
  }

  void Remove(const std::string& relative) {
    ASSERT_EQ(unlink(Path(relative).c_str()), 0) << relative;
  }
};

// Bytes without a short period, so that a chunk written twice, skipped or misplaced shows.
std::string noise(size_t size) {
  std::string bytes(size, '\0');
  uint32_t state = 12345;
  for (char& byte : bytes) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

std::vector<std::string> withVerbose(std::vector<std::string> args) {
  args.insert(args.begin(), "-v");
  return args;
}

struct NameCase {
  std::vector<std::string> args;  // run with -v
  int status;
  std::string out;
  std::string copy;  // where the copy must be, empty when none is made
  std::string data;
  std::string err = "";  // the reason given on standard error
};

// The copy takes the source's last component inside a directory, one '/' always inserted, and
// the destination operand's own name otherwise. A trailing '/' names no file.
TEST_F(CopyFileTest, NamesTheCopyAfterTheDestinationAndTheSourcesLastComponent) {
  WriteFile("file", "top");
  MakeDir("a");
  MakeDir("a/b");
  WriteFile("a/b/deep", "deep");
  WriteFile("plain", "plain");
  MakeDir("dst");
  MakeLink("dst", "dstlink");
  const std::string absolute = Path("dst");
  const NameCase cases[] = {
      {{"file", "dst"}, 0, "file -> dst/file\n", "dst/file", "top"},
      {{"a/b/deep", "dst"}, 0, "a/b/deep -> dst/deep\n", "dst/deep", "deep"},
      {{"./file", "dst/"}, 0, "./file -> dst//file\n", "dst/file", "top"},
      {{"file", "dstlink"}, 0, "file -> dstlink/file\n", "dst/file", "top"},
      {{"file", absolute}, 0, "file -> " + absolute + "/file\n", "dst/file", "top"},
      {{Path("a/b/deep"), "dst"}, 0, Path("a/b/deep") + " -> dst/deep\n", "dst/deep", "deep"},
      {{"file", "new"}, 0, "file -> new\n", "new", "top"},
      {{"a/b/deep", "a/new"}, 0, "a/b/deep -> a/new\n", "a/new", "deep"},
      {{"file/", "dst"}, 1, "Zelnor: cannot open file/\n", "", "", reason("file/", ENOTDIR)},
      {{"file", "missing/"},
       1,
       "Zelnor: missing/ cannot be created\n",
       "",
       "",
       reason("missing/", ENOENT)},
      {{"file", "plain/"},
       1,
       "Zelnor: plain/ cannot be created\n",
       "",
       "",
       reason("plain/", ENOTDIR)},
  };
  const std::string before = Describe(".");
  for (const NameCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    RunResult result = Run(withVerbose(c.args));
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    if (!c.copy.empty()) {
      EXPECT_EQ(ReadFile(c.copy), c.data);
      Remove(c.copy);
    }
    EXPECT_EQ(Describe("."), before);
  }
}

// count directory names of 99 characters each, joined by '/'.
std::string deepPath(int count) {
  std::string path;
  for (int i = 0; i < count; ++i) path += (path.empty() ? "" : "/") + std::string(99, 'd');
  return path;
}

struct LengthCase {
  std::string destination;
  std::string source;
  bool joined;
};

// The destination and the last component may add up to 1022 characters, the joined path to
// 1023; one more is refused before anything is opened or made.
TEST_F(CopyFileTest, JoinsNamesUpToTheLengthLimit) {
  const std::string dir = deepPath(8);  // 8 * 99 + 7 = 799 characters
  ASSERT_EQ(dir.size(), 799u);
  for (int depth = 1; depth <= 8; ++depth) MakeDir(deepPath(depth));
  const std::string name222(222, 'f'), name223(223, 'f'), name224(224, 'f');
  for (const std::string& name : {name222, name223, name224}) WriteFile(name, name.substr(0, 3));
  const LengthCase cases[] = {
      {dir, name223, true},       {dir, "./" + name223, true}, {dir, name224, false},
      {dir + "/", name222, true}, {dir + "/", name223, false},
  };
  const std::string before = Describe(".");
  for (const LengthCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.destination.size()) + " + " + c.source);
    const std::string component = c.source.substr(c.source.rfind('/') + 1);
    const std::string joined = c.destination + "/" + component;
    RunResult result = Run({"-v", c.source, c.destination});
    EXPECT_EQ(result.err, "");
    if (c.joined) {
      EXPECT_EQ(joined.size(), 1023u);
      EXPECT_EQ(result.status, 0);
      EXPECT_EQ(result.out, c.source + " -> " + joined + "\n");
      EXPECT_EQ(ReadFile(dir + "/" + component), "fff");
      Remove(dir + "/" + component);
    } else {
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(result.out, "Zelnor: " + joined + " name too long\n");
    }
    EXPECT_EQ(Describe("."), before);
  }
}

// Sizes around the 1,000,000-byte transfer buffer, into the source's own file system (copied
// in the kernel) and into another one (through the buffer).
TEST_F(CopyFileTest, CopiesEveryByteWhateverTheSize) {
  REQUIRE_ROOT("mounts a tmpfs");
  ScopedMount other(Path("other"), "tmpfs");
  ASSERT_TRUE(other.Mounted());
  MakeDir("same");
  for (size_t size : {0, 1, 999999, 1000000, 1000001, 3500007}) {
    const std::string data = noise(size);
    WriteFile("src", data);
    for (const char* destination : {"same", "other"}) {
      SCOPED_TRACE(std::to_string(size) + " bytes into " + destination);
      const std::string copy = std::string(destination) + "/src";
      RunResult result = Run({"-v", "src", destination});
      EXPECT_EQ(result.status, 0);
      EXPECT_EQ(result.out, "src -> " + copy + "\n");
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(Lstat(copy).st_size, static_cast<off_t>(size));
      EXPECT_TRUE(ReadFile(copy) == data) << "the bytes differ";
      EXPECT_EQ(List(destination), std::vector<std::string>{"src"});
      Remove(copy);
    }
  }
}

// Each pair of file systems that cannot copy in the kernel is remembered, but only a few are:
// a copy from more of them than that must still go through the buffer, not try again forever.
TEST_F(CopyFileTest, CopiesFromManyFileSystemsThatCannotCopyInTheKernel) {
  REQUIRE_ROOT("mounts tmpfs file systems");
  constexpr int kFileSystems = 12;
  std::vector<std::unique_ptr<ScopedMount>> mounts;
  std::vector<std::string> args = {"-v"};
  std::string expected;
  for (int i = 0; i < kFileSystems; ++i) {
    const std::string dir = "fs" + std::to_string(i), file = dir + "/f" + std::to_string(i);
    mounts.push_back(std::make_unique<ScopedMount>(Path(dir), "tmpfs"));
    ASSERT_TRUE(mounts.back()->Mounted());
    WriteFile(file, noise(1000 + i));
    args.push_back(file);
    expected += file + " -> dst/f" + std::to_string(i) + "\n";
  }
  MakeDir("dst");
  args.push_back("dst");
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
  ASSERT_EQ(Lstat("/proc/version").st_size, 0);
  const std::string expected = ReadFile("/proc/version");
  ASSERT_NE(expected, "");
  MakeDir("dst");
  RunResult result = Run({"-v", "/proc/version", "dst"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "/proc/version -> dst/version\n");
  EXPECT_EQ(ReadFile("dst/version"), expected);
}

struct TurnedAwayCase {
  std::vector<std::string> args;
  std::string out;
};

TEST_F(CopyFileTest, OmitsADirectoryWithoutRecursion) {
  MakeDir("sub");
  WriteFile("sub/inside", "x");
  MakeDir("dst");
  const TurnedAwayCase cases[] = {
      {{"sub", "copy"}, "Zelnor: sub: omitting directory\n"},
      {{"sub", "dst"}, "Zelnor: sub: omitting directory\n"},
      {{"sub/", "dst"}, "Zelnor: sub/: omitting directory\n"},
      {{"-d", "-p", "-u", "-b", "sub", "dst"}, "Zelnor: sub: omitting directory\n"},
  };
  const std::string before = Describe(".");
  for (const TurnedAwayCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    RunResult result = Run(withVerbose(c.args));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(Describe("."), before);
  }
}

// FIFOs, devices and sockets are passed over without a word and without a copy, also among
// sources that are copied.
TEST_F(CopyFileTest, PassesOverFifosDevicesAndSockets) {
  REQUIRE_ROOT("makes device nodes");
  ASSERT_EQ(mknod(Path("char").c_str(), S_IFCHR | 0644, makedev(1, 3)), 0);
  ASSERT_EQ(mknod(Path("block").c_str(), S_IFBLK | 0644, makedev(7, 0)), 0);
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  const std::string sockPath = Path("sock");
  ASSERT_LT(sockPath.size(), sizeof address.sun_path);
  sockPath.copy(address.sun_path, sockPath.size());
  ASSERT_EQ(bind(sock, reinterpret_cast<struct sockaddr*>(&address), sizeof address), 0);
  WriteFile("file", "data");
  MakeDir("dst");
  const TurnedAwayCase cases[] = {
      {{"fifo", "copy"}, ""},
      {{"fifo", "dst"}, ""},
      {{"/dev/null", "copy"}, ""},
      {{"/dev/null", "dst"}, ""},
      {{"char", "dst"}, ""},
      {{"block", "copy"}, ""},
      {{"sock", "dst"}, ""},
      {{"fifo", "char", "file", "block", "sock", "dst"}, "file -> dst/file\n"},
  };
  for (const TurnedAwayCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    FeedingFifo fifo(Path("fifo"));
    const std::string before = Describe(".");
    RunResult result = Run(withVerbose(c.args));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, "");
    if (!c.out.empty()) Remove("dst/file");
    EXPECT_EQ(Describe("."), before);
  }
  close(sock);
}

struct FailureCase {
  std::vector<std::string> args;  // run with -v
  std::string out;
  std::string err;  // the reason given on standard error
  uid_t uid = 0;
  rlim_t fileSizeLimit = RLIM_INFINITY;
};

// Each failure prints its message, returns 1 and leaves the test's tree exactly as it was: no
// copy, no partial copy, no temporary.
class CopyFailureTest : public CopyFileTest {
 protected:
  void Expect(const FailureCase& c) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const std::string before = Describe(".");
    RunResult result = Run(withVerbose(c.args), {.uid = c.uid, .fileSizeLimit = c.fileSizeLimit});
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(Describe("."), before);
  }
};

TEST_F(CopyFailureTest, ReportsAReadError) {
  REQUIRE_ROOT("mounts a tmpfs");
  ScopedMount other(Path("other"), "tmpfs");
  ASSERT_TRUE(other.Mounted());
  MakeDir("dst");
  MakeDir("dir");
  MakeLink("dir", "dirlink");
  // Reading a process's memory at offset 0 fails: nothing is mapped there.
  const FailureCase cases[] = {
      {{"/proc/self/mem", "dst"},
       "Zelnor: /proc/self/mem read error\n",
       reason("/proc/self/mem", EIO)},
      {{"/proc/self/mem", "copy"},
       "Zelnor: /proc/self/mem read error\n",
       reason("/proc/self/mem", EIO)},
      {{"/proc/self/mem", "other"},
       "Zelnor: /proc/self/mem read error\n",
       reason("/proc/self/mem", EIO)},
      {{"dirlink", "dst/copy"},
       "Traverse dir\nZelnor: dirlink read error\n",
       reason("dirlink", EISDIR)},
  };
  for (const FailureCase& c : cases) Expect(c);
}

// RLIMIT_FSIZE makes a real write fail part way (the copier ignores SIGXFSZ); a limit of
// exactly the file's size is enough.
TEST_F(CopyFailureTest, ReportsAWriteErrorAndLeavesNoPartialCopy) {
  REQUIRE_ROOT("mounts a tmpfs");
  ScopedMount other(Path("other"), "tmpfs");
  ASSERT_TRUE(other.Mounted());
  constexpr size_t kSize = 3500007;
  const std::string data = noise(kSize);
  WriteFile("big", data);
  WriteFile("one", "1");
  WriteFile("empty", "");
  MakeDir("dst");
  const FailureCase cases[] = {
      {{"big", "dst"}, "Zelnor: dst/big write error\n", reason("dst/big", EFBIG), 0, kSize - 1},
      {{"big", "copy"}, "Zelnor: copy write error\n", reason("copy", EFBIG), 0, 1500000},
      {{"big", "other"}, "Zelnor: other/big write error\n", reason("other/big", EFBIG), 0, 1500000},
      {{"big", "other/copy"},
       "Zelnor: other/copy write error\n",
       reason("other/copy", EFBIG),
       0,
       999999},
      {{"one", "dst"}, "Zelnor: dst/one write error\n", reason("dst/one", EFBIG), 0, 0},
  };
  for (const FailureCase& c : cases) Expect(c);
  struct Fits {
    const char* source;
    const char* destination;
    rlim_t limit;
  };
  for (const Fits& c :
       {Fits{"big", "dst", kSize}, Fits{"big", "other", kSize}, Fits{"empty", "dst", 0}}) {
    SCOPED_TRACE(std::string(c.source) + " into " + c.destination);
    RunResult result = Run({c.source, c.destination}, {.fileSizeLimit = c.limit});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    const std::string copy = std::string(c.destination) + "/" + c.source;
    EXPECT_TRUE(ReadFile(copy) == ReadFile(c.source)) << "the bytes differ";
    EXPECT_EQ(List(c.destination), std::vector<std::string>{c.source});
    Remove(copy);
  }
}

// The source is opened before the destination is made, so a source that cannot be opened wins
// over a destination that could not be made either.
TEST_F(CopyFailureTest, ReportsASourceThatCannotBeOpened) {
  REQUIRE_ROOT("runs the copier as another user");
  WriteFile("secret", "s", 0000);
  MakeDir("private", 0700);
  WriteFile("private/file", "p");
  MakeOpenDir("out");
  MakeDir("closed");
  const FailureCase cases[] = {
      {{"secret", "out"}, "Zelnor: cannot open secret\n", reason("secret", EACCES), kNobody},
      {{"secret", "out/copy"}, "Zelnor: cannot open secret\n", reason("secret", EACCES), kNobody},
      {{"private/file", "out"},
       "Zelnor: cannot open private/file\n",
       reason("private/file", EACCES),
       kNobody},
      {{"missing", "out"}, "Zelnor: cannot open missing\n", reason("missing", ENOENT), kNobody},
      {{"secret", "closed"}, "Zelnor: cannot open secret\n", reason("secret", EACCES), kNobody},
      {{"missing", "nodir/copy"}, "Zelnor: cannot open missing\n", reason("missing", ENOENT)},
  };
  for (const FailureCase& c : cases) Expect(c);
}

TEST_F(CopyFailureTest, ReportsADestinationThatCannotBeCreated) {
  REQUIRE_ROOT("runs the copier as another user");
  WriteFile("file", "data");
  WriteFile("plain", "plain");
  MakeDir("closed");
  const FailureCase cases[] = {
      {{"file", "closed"},
       "Zelnor: closed/file cannot be created\n",
       reason("closed/file", EACCES),
       kNobody},
      {{"file", "closed/copy"},
       "Zelnor: closed/copy cannot be created\n",
       reason("closed/copy", EACCES),
       kNobody},
      {{"file", "nodir/copy"},
       "Zelnor: nodir/copy cannot be created\n",
       reason("nodir/copy", ENOENT)},
      {{"file", "plain/copy"},
       "Zelnor: plain/copy cannot be created\n",
       reason("plain/copy", ENOTDIR)},
  };
  for (const FailureCase& c : cases) Expect(c);
}

struct SecondFailsCase {
  std::string second;
  std::string message;
  std::string err;  // the reason given on standard error
  rlim_t fileSizeLimit = RLIM_INFINITY;
};

// Every source is attempted in order whatever the one before it did; one failure makes the
// status 1.
TEST_F(CopyFileTest, CopiesTheOtherSourcesWhenTheSecondFails) {
  REQUIRE_ROOT("runs the copier as another user");
  WriteFile("one", "1");
  WriteFile("three", "3");
  WriteFile("secret", "s", 0000);
  WriteFile("big", "22");
  MakeDir("sub");
  MakeOpenDir("out");
  const SecondFailsCase cases[] = {
      {"missing", "Zelnor: cannot open missing\n", reason("missing", ENOENT)},
      {"secret", "Zelnor: cannot open secret\n", reason("secret", EACCES)},
      {"sub", "Zelnor: sub: omitting directory\n", ""},
      {"big", "Zelnor: out/big write error\n", reason("out/big", EFBIG), 1},
  };
  for (const SecondFailsCase& c : cases) {
    SCOPED_TRACE(c.second);
    RunResult result = Run({"-v", "one", c.second, "three", "out"},
                           {.uid = kNobody, .fileSizeLimit = c.fileSizeLimit});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "one -> out/one\n" + c.message + "three -> out/three\n");
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(List("out"), (std::vector<std::string>{"one", "three"}));
    EXPECT_EQ(ReadFile("out/one"), "1");
    EXPECT_EQ(ReadFile("out/three"), "3");
    Remove("out/one");
    Remove("out/three");
  }
}

}  // namespace
}  // namespace zelnor::test
