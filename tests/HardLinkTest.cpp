// Under -a, the names of one source file among everything a run copies keep sharing one node in
// the copy: the first name is copied and every later one is linked to that copy. Where there is
// no copy to link to, or the link cannot be made, a later name becomes a file of its own. Every
// case runs on one CPU and on all, with the same results.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "faultinject/FaultFixture.h"

namespace zelnor::test {
namespace {

// The helpers of every case; OneCpu() says whether this one runs without workers.
class HardLinkFixture : public FaultFixture {
 protected:
  virtual bool OneCpu() const = 0;

  RunResult RunCopy(const std::vector<std::string>& args, RunOptions options = {}) {
    options.oneCpu = OneCpu();
    return Run(args, options);
  }

  void Link(const std::string& existing, const std::string& name) {
    ASSERT_EQ(link(Path(existing).c_str(), Path(name).c_str()), 0) << name;
  }

  // The names grouped by the node they lead to, each group sorted, as one text per group.
  std::set<std::string> Groups(const std::vector<std::string>& names) const {
    std::map<ino_t, std::string> byNode;
    for (const std::string& name : names) byNode[Lstat(name).st_ino] += name + " ";
    std::set<std::string> groups;
    for (const auto& [node, group] : byNode) groups.insert(group);
    return groups;
  }

  // src/a/f, src/a/g and src/b/h are one file; src/x and src/b/y another; src/a/lone a third
  // with a single name.
  void MakeTree() {
    MakeDir("src");
    MakeDir("src/a");
    MakeDir("src/b");
    WriteFile("src/a/f", "three names", 0640);
    Link("src/a/f", "src/a/g");
    Link("src/a/f", "src/b/h");
    WriteFile("src/x", "two names");
    Link("src/x", "src/b/y");
    WriteFile("src/a/lone", "one name");
    MakeDir("out");
  }

  std::vector<std::string> Names(const std::string& root) const {
    std::vector<std::string> names;
    for (const char* name : {"a/f", "a/g", "b/h", "x", "b/y", "a/lone"})
      names.push_back(root + "/" + name);
    return names;
  }

  // The -v line of each name copied or linked, in the walk's order.
  std::string CopyLines(const std::string& source, const std::string& destination) const {
    std::string out;
    for (const std::string& name : WalkOrder(source)) {
      std::string from = source + "/" + name, to = destination + "/" + name;
      if (S_ISDIR(Lstat(from).st_mode)) {
        out += "Directory " + to + " is created\n" + CopyLines(from, to);
      } else {
        out += from + " -> " + to + "\n";
      }
    }
    return out;
  }
};

class HardLinkTest : public HardLinkFixture, public ::testing::WithParamInterface<bool> {
 protected:
  bool OneCpu() const override { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Workers, HardLinkTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "OneCpu" : "AllCpus";
                         });

TEST_P(HardLinkTest, NamesOfOneFileShareOneCopyInADirectoryAndAcross) {
  MakeTree();
  RunResult result = RunCopy({"-a", "-v", "src", "out"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "Directory out/src is created\n" + CopyLines("src", "out/src"));
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(Groups(Names("out/src")),
            (std::set<std::string>{"out/src/a/f out/src/a/g out/src/b/h ", "out/src/x out/src/b/y ",
                                   "out/src/a/lone "}));
  EXPECT_EQ(ReadFile("out/src/b/h"), "three names");
  EXPECT_EQ(Lstat("out/src/a/g").st_mode & 07777, 0640u);
  EXPECT_EQ(Lstat("out/src/b/y").st_nlink, 2u);
}

TEST_P(HardLinkTest, NamesAcrossOperandsShareOneCopy) {
  MakeTree();
  RunResult result = RunCopy({"-a", "src/x", "src/a/f", "src/b/y", "src/b/h", "out"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(Groups({"out/x", "out/y", "out/f", "out/h"}),
            (std::set<std::string>{"out/x out/y ", "out/f out/h "}));
}

// The options that copy a tree or several names without the whole archive, -a less one of its
// parts: the names of one file are never linked.
class PartialArchiveTest : public HardLinkFixture,
                           public ::testing::WithParamInterface<std::tuple<bool, const char*>> {
 protected:
  bool OneCpu() const override { return std::get<0>(GetParam()); }
  const char* Option() const { return std::get<1>(GetParam()); }
};

INSTANTIATE_TEST_SUITE_P(Options, PartialArchiveTest,
                         ::testing::Combine(::testing::Values(true, false),
                                            ::testing::Values("-dr", "-pr", "-dp")),
                         [](const ::testing::TestParamInfo<std::tuple<bool, const char*>>& info) {
                           return std::string(std::get<1>(info.param) + 1) +
                                  (std::get<0>(info.param) ? "_OneCpu" : "_AllCpus");
                         });

TEST_P(PartialArchiveTest, WithoutTheWholeArchiveEveryNameIsAFileOfItsOwn) {
  const std::string option = Option();
  MakeTree();
  std::vector<std::string> args = {option, "src/x", "src/b/y", "out"};
  if (option.find('r') != std::string::npos) args = {option, "src", "out"};
  RunResult result = RunCopy(args);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  std::vector<std::string> copies =
      args.size() == 3 ? Names("out/src") : std::vector<std::string>{"out/x", "out/y"};
  EXPECT_EQ(Groups(copies).size(), copies.size());
}

TEST_P(HardLinkTest, LaterNameIsCopiedWhenTheFirstCopyFailed) {
  MakeDir("src");
  WriteFile("src/f", "shared");
  Link("src/f", "src/g");
  MakeDir("out");
  std::string first = WalkOrder("src").front();
  std::string later = first == "f" ? "g" : "f";
  RunResult result =
      RunCopy({"-a", "src", "out"}, Faults("?ficlone:1+:EOPNOTSUPP,copy_file_range:1:EIO"));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "Zelnor: src/" + first + " read error\n");
  EXPECT_EQ(result.err, reason("src/" + first, EIO));
  EXPECT_FALSE(Exists("out/src/" + first));
  EXPECT_EQ(ReadFile("out/src/" + later), "shared");
  EXPECT_EQ(Lstat("out/src/" + later).st_nlink, 1u);
}

TEST_P(HardLinkTest, LaterNameOnAnotherFileSystemIsCopied) {
  MakeDir("src");
  MakeDir("src/a");
  MakeDir("src/b");
  WriteFile("src/a/f", "shared");
  Link("src/a/f", "src/b/g");
  MakeDir("out");
  // A copy the operands name may be a mount point (one inside a tree is not entered).
  ScopedMount fs(Path("out/b"), "tmpfs");
  if (!fs.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  RunResult result = RunCopy({"-a", "src/a", "src/b", "out"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(ReadFile("out/a/f"), "shared");
  EXPECT_EQ(ReadFile("out/b/g"), "shared");
  EXPECT_EQ(Lstat("out/a/f").st_nlink, 1u);
}

TEST_P(HardLinkTest, ExistingDestinationsAreTestedAndReplacedAsCopiesAre) {
  MakeTree();
  ASSERT_EQ(RunCopy({"-a", "src", "out"}).status, 0);
  std::set<std::string> groups = Groups(Names("out/src"));
  ino_t before = Lstat("out/src/b/h").st_ino;

  // Nothing newer: nothing is replaced, the copy keeps its nodes.
  RunResult update = RunCopy({"-a", "-u", "src", "out"});
  EXPECT_EQ(update.status, 0);
  EXPECT_EQ(update.out, "");
  EXPECT_EQ(Lstat("out/src/b/h").st_ino, before);

  // Under -b each old name moves to its backup, and the new names share the new copies.
  RunResult backup = RunCopy({"-a", "-b", "src", "out"});
  EXPECT_EQ(backup.status, 0);
  EXPECT_EQ(backup.out, "");
  EXPECT_EQ(Groups(Names("out/src")).size(), 3u);
  std::vector<std::string> backups;
  for (const std::string& name : Names("out/src")) backups.push_back(name + ".bak");
  EXPECT_EQ(Groups(backups).size(), 3u);
  EXPECT_EQ(Lstat("out/src/b/h.bak").st_ino, before);
  EXPECT_NE(Lstat("out/src/b/h").st_ino, before);
  EXPECT_EQ(Lstat("out/src/b/h").st_ino, Lstat("out/src/a/f").st_ino);
  EXPECT_EQ(Lstat("out/src/a/f").st_nlink, 3u);
}

// Names spread over many directories, each later name in a directory of its own that is copied
// while the first name's directory may still wait for a worker, or is walked at the same time:
// every wait for a first copy ends, and each file keeps one copy.
TEST_P(HardLinkTest, NamesSpreadOverManyDirectoriesShareOneCopyEach) {
  constexpr int kDirectories = 40, kFiles = 30;
  MakeDir("src");
  for (int d = 0; d < kDirectories; ++d) {
    std::string dir = "src/d" + std::to_string(d);
    MakeDir(dir);
    for (int f = 0; f < kFiles; ++f) {
      std::string name = dir + "/f" + std::to_string(f);
      if (d == 0) {
        WriteFile(name, "file " + std::to_string(f));
      } else {
        Link("src/d0/f" + std::to_string((f + d) % kFiles), name);
      }
    }
  }
  MakeDir("out");
  // Copied afresh, then again over that copy, whose directories are walked side by side.
  for (const char* round : {"fresh", "over the copy"}) {
    RunResult result = RunCopy({"-a", "src", "out"});
    EXPECT_EQ(result.status, 0) << round;
    EXPECT_EQ(result.out, "") << round;
    for (int f = 0; f < kFiles; ++f) {
      std::string first = "out/src/d0/f" + std::to_string(f);
      EXPECT_EQ(Lstat(first).st_nlink, static_cast<nlink_t>(kDirectories)) << first << round;
    }
    for (int d = 1; d < kDirectories; ++d)
      for (int f = 0; f < kFiles; ++f) {
        std::string name = "out/src/d" + std::to_string(d) + "/f" + std::to_string(f);
        EXPECT_EQ(Lstat(name).st_ino,
                  Lstat("out/src/d0/f" + std::to_string((f + d) % kFiles)).st_ino)
            << name << round;
      }
  }
}

// Large files, each with a second name, among small ones in one directory: a worker that takes
// a large file hands the rest of its batch on, and the names are still claimed in walk order.
TEST_P(HardLinkTest, LargeFilesWithTwoNamesAmongSmallOnesShareOneCopyEach) {
  MakeDir("src");
  for (int i = 0; i < 10; ++i) {
    std::string large = "src/large" + std::to_string(i);
    WriteFile(large, std::string(1100000 + i, static_cast<char>('a' + i)));
    Link(large, "src/again" + std::to_string(i));
    WriteFile("src/small" + std::to_string(i), "small " + std::to_string(i));
  }
  MakeDir("out");
  RunResult result = RunCopy({"-a", "-v", "src", "out"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "Directory out/src is created\n" + CopyLines("src", "out/src"));
  for (int i = 0; i < 10; ++i) {
    std::string large = "out/src/large" + std::to_string(i);
    EXPECT_EQ(Lstat(large).st_ino, Lstat("out/src/again" + std::to_string(i)).st_ino) << large;
    EXPECT_EQ(ReadFile(large), std::string(1100000 + i, static_cast<char>('a' + i))) << large;
  }
}

}  // namespace
}  // namespace zelnor::test
