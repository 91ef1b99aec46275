// Faults and inputs the file system really produces: a full disk, a file beyond 4 GiB, a
// directory of 100,000 entries, a tree as deep as the path limit allows, and names holding
// newlines, spaces, leading dashes and bytes that are not UTF-8.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "faultinject/FaultFixture.h"

namespace zelnor::test {
namespace {

using RealFaultTest = FaultFixture;

struct FullDiskCase {
  bool backup;
  bool named;  // no unnamed files: the copy is written under a temporary name
};

void PrintTo(const FullDiskCase& c, std::ostream* out) {
  *out << (c.backup ? "-b" : "no -b") << (c.named ? ", named temporary" : "");
}

class FullDiskTest : public RealFaultTest, public ::testing::WithParamInterface<FullDiskCase> {};

TEST_P(FullDiskTest, AFullDiskKeepsTheOldDestinationAndLeavesNoTemporary) {
  REQUIRE_ROOT("mounts a tmpfs");
  const FullDiskCase& c = GetParam();
  const std::string data(2000000, 'n');
  const std::string old(100000, 'o');
  WriteFile("src", data);
  const std::string full = "full";
  ScopedMount disk(Path(full), "tmpfs", "size=1m");
  ASSERT_TRUE(disk.Mounted());
  WriteFile(full + "/dst", old);
  std::vector<std::string> args = {"src", full + "/dst"};
  if (c.backup) args.insert(args.begin(), "-b");
  RunResult result = Run(args, c.named ? Faults("tmpfile:1+:EOPNOTSUPP") : RunOptions{});
  EXPECT_EQ(result.out, "Zelnor: " + full + "/dst write error\n");
  EXPECT_EQ(result.err, reason(full + "/dst", ENOSPC));
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(ReadFile(full + "/dst") == old) << "the old destination changed";
  EXPECT_EQ(List(full), std::vector<std::string>{"dst"});
}

INSTANTIATE_TEST_SUITE_P(Copies, FullDiskTest,
                         ::testing::Values(FullDiskCase{false, false}, FullDiskCase{true, false},
                                           FullDiskCase{false, true}, FullDiskCase{true, true}),
                         [](const ::testing::TestParamInfo<FullDiskCase>& info) {
                           return std::string(info.param.backup ? "Backup" : "NoBackup") +
                                  (info.param.named ? "NamedTemporary" : "Unnamed");
                         });

std::string readAt(const std::string& path, off_t offset, size_t size) {
  std::string bytes(size, '\0');
  int fd = open(path.c_str(), O_RDONLY);
  ssize_t got = fd < 0 ? -1 : pread(fd, bytes.data(), size, offset);
  if (fd >= 0) close(fd);
  bytes.resize(got < 0 ? 0 : static_cast<size_t>(got));
  return bytes;
}

// The data extents of a file, as [start, end) pairs.
std::vector<std::pair<off_t, off_t>> dataExtents(const std::string& path) {
  std::vector<std::pair<off_t, off_t>> extents;
  int fd = open(path.c_str(), O_RDONLY);
  for (off_t at = 0; fd >= 0;) {
    off_t data = lseek(fd, at, SEEK_DATA);
    if (data < 0) break;
    off_t hole = lseek(fd, data, SEEK_HOLE);
    extents.emplace_back(data, hole);
    at = hole;
  }
  if (fd >= 0) close(fd);
  return extents;
}

TEST_F(RealFaultTest, CopiesAFileBeyondFourGigabytesExactlyAndSparse) {
  constexpr off_t kSize = (off_t{5} << 30) + 12345;
  constexpr off_t kEdge = (off_t{1} << 32) - 3;  // data that straddles 4 GiB
  {
    int fd = open(Path("big").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, kSize), 0);
    ASSERT_EQ(pwrite(fd, "head", 4, 0), 4);
    ASSERT_EQ(pwrite(fd, "across 4 GiB", 12, kEdge), 12);
    ASSERT_EQ(pwrite(fd, "tail", 4, kSize - 4), 4);
    ASSERT_EQ(close(fd), 0);
  }
  RunResult result = Run({"big", "copy"});
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.status, 0);
  struct stat copy = Lstat("copy");
  EXPECT_EQ(copy.st_size, kSize);
  EXPECT_LT(copy.st_blocks * 512, off_t{16} << 20) << "the holes were filled";
  // Holes read as zeros in both, so comparing every data extent of either compares all bytes.
  auto extents = dataExtents(Path("big"));
  auto copied = dataExtents(Path("copy"));
  extents.insert(extents.end(), copied.begin(), copied.end());
  EXPECT_FALSE(copied.empty());
  for (auto [start, end] : extents) {
    size_t length = static_cast<size_t>(end - start);
    ASSERT_LT(length, size_t{64} << 20) << "an extent of " << length << " bytes at " << start;
    EXPECT_TRUE(readAt(Path("copy"), start, length) == readAt(Path("big"), start, length))
        << "the bytes at " << start << " differ";
  }
  EXPECT_EQ(readAt(Path("copy"), kEdge, 12), "across 4 GiB");
  EXPECT_EQ(readAt(Path("copy"), kSize - 4, 8), "tail");
}

TEST_F(RealFaultTest, CopiesADirectoryOfAHundredThousandEntries) {
  REQUIRE_ROOT("mounts a tmpfs");
  constexpr int kEntries = 100000;
  // On a tmpfs, so that making and removing the entries stays quick.
  ScopedMount space(Path("space"), "tmpfs", "size=16m,nr_inodes=250000");
  ASSERT_TRUE(space.Mounted());
  MakeDir("space/many");
  std::vector<std::string> names;
  int dir = open(Path("space/many").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  for (int i = 0; i < kEntries; ++i) {
    names.push_back("entry-" + std::to_string(i));
    int fd = openat(dir, names.back().c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0) << names.back();
    // Every thousandth entry holds its name, the rest are empty.
    if (i % 1000 == 0) {
      ASSERT_EQ(write(fd, names.back().data(), names.back().size()),
                static_cast<ssize_t>(names.back().size()));
    }
    ASSERT_EQ(close(fd), 0);
  }
  ASSERT_EQ(close(dir), 0);
  MakeDir("space/out");
  RunResult result = Run({"-r", "space/many", "space/out"});
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.status, 0);
  std::sort(names.begin(), names.end());
  EXPECT_TRUE(List("space/out/many") == names) << List("space/out/many").size() << " entries";
  for (int i = 0; i < kEntries; i += 1000) {
    std::string name = "entry-" + std::to_string(i);
    EXPECT_EQ(ReadFile("space/out/many/" + name), name);
  }
}

TEST_F(RealFaultTest, CopiesATreeAsDeepAsThePathLimitAllows) {
  // "d/s" and then "/x" per level: a copy's path holds at most 1023 characters.
  constexpr int kLevels = 510;  // the deepest directory's copy has a path of exactly 1023
  MakeDir("d");
  MakeDir("s");
  std::string source = "s";
  for (int level = 1; level <= kLevels; ++level) {
    source += "/x";
    MakeDir(source);
    if (level == kLevels - 1) WriteFile(source + "/f", "deepest file");  // its copy: 1023 too
  }
  // Its own path has 1023 characters, which the walk takes; its copy's would have 1025.
  WriteFile(source + "/g", "one level too deep");
  ASSERT_EQ(("d/" + source).size(), 1023u);
  RunResult result = Run({"-r", "s", "d"});
  EXPECT_EQ(result.out, "Zelnor: d/" + source + "/g name too long\n");
  EXPECT_EQ(result.status, 1);
  std::string deepest = "d/" + source;
  EXPECT_TRUE(S_ISDIR(Lstat(deepest).st_mode));
  EXPECT_EQ(List(deepest), std::vector<std::string>{});
  std::string parent = deepest.substr(0, deepest.size() - 2);
  EXPECT_EQ(List(parent), (std::vector<std::string>{"f", "x"}));
  EXPECT_EQ(ReadFile(parent + "/f"), "deepest file");
}

TEST_F(RealFaultTest, CopiesOddNamesExactlyAndShowsThemAsTheyAre) {
  const std::vector<std::string> names = {
      "new\nline", "with space", " leading space",          "-dash",
      "--",        "-r",         "\xff\xfe not UTF-8 \x80", "$(touch pwned) `x` 'q' \"dq\" \\ *"};
  MakeDir("src");
  for (const std::string& name : names) WriteFile("src/" + name, "data of " + name);
  MakeDir("out");
  RunResult result = Run({"-r", "-v", "src", "out"});
  EXPECT_EQ(result.status, 0);
  std::string expected = "Directory out/src is created\n";
  EXPECT_EQ(result.out.substr(0, expected.size()), expected);
  for (const std::string& name : names) {
    std::string line = "src/" + name + " -> out/src/" + name + "\n";
    EXPECT_NE(result.out.find(line), std::string::npos) << line;
    expected += line;
    EXPECT_EQ(ReadFile("out/src/" + name), "data of " + name);
  }
  EXPECT_EQ(result.out.size(), expected.size()) << result.out;
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(List("out/src"), sorted);
  EXPECT_FALSE(Exists("pwned"));

  // Operands that look like options, after "--" or behind "./".
  result = Run({"-v", "--", "src/-dash", "-r"});
  EXPECT_EQ(result.out, "src/-dash -> -r\n");
  EXPECT_EQ(ReadFile("-r"), "data of -dash");
  WriteFile("-lead", "lead");
  result = Run({"-v", "./-lead", "./-copy"});
  EXPECT_EQ(result.out, "./-lead -> ./-copy\n");
  EXPECT_EQ(ReadFile("-copy"), "lead");
  const std::string missing = "-gone\n\xff";
  result = Run({"--", missing, "x"});
  EXPECT_EQ(result.out, "Zelnor: cannot open " + missing + "\n");
  EXPECT_EQ(result.status, 1);
}

// The largest value this file system stores under name, found by trying.
size_t largestValue(const std::string& path, const char* name) {
  size_t fits = 0, fails = 1 << 20;
  while (fails - fits > 1) {
    size_t size = fits + (fails - fits) / 2;
    std::string value(size, 'v');
    (lsetxattr(path.c_str(), name, value.data(), size, 0) == 0 ? fits : fails) = size;
  }
  (void)lremovexattr(path.c_str(), name);  // a probe only
  return fits;
}

TEST_F(RealFaultTest, AttributesAtTheLimitsArriveExactlyOrFailClearly) {
  // Names of the longest length Linux allows (255 bytes), escapes in a typed one, a typed value
  // that is a type code alone, and a value as large as this file system stores.
  const std::string plainName = "user." + std::string(250, 'p');
  const std::string typedName = "user.zelnr." + std::string(240, 't') + "%%%\\";
  WriteFile("names", "data");
  SetXattr("names", plainName, "plain");
  SetXattr("names", typedName, "SMIMtext/plain");
  SetXattr("names", "user.zelnr.empty", "SMIM");
  WriteFile("large", "data");
  size_t largest = largestValue(Path("large"), "user.zelnr.big");
  ASSERT_GT(largest, 4u);
  SetXattr("large", "user.zelnr.big", "SMIM" + std::string(largest - 4, 'b'));
  for (const char* source : {"names", "large"}) {
    RunResult result = Run({source, std::string(source) + ".copy"});
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(Xattrs(std::string(source) + ".copy") == Xattrs(source)) << source;
  }

  // A value too short for its type code is a plain attribute under its whole name, which the
  // copy stores as that very xattr: at the length limit too.
  const std::string truncated = "user.zelnr." + std::string(244, 'h');
  WriteFile("truncated", "data");
  SetXattr("truncated", truncated, "ab");
  RunResult result = Run({"truncated", "copy"});
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(Xattrs("copy"), Xattrs("truncated"));
}

}  // namespace
}  // namespace zelnor::test
