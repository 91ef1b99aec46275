// Trees whose listings give no entry's type (as XFS without ftype, some FUSE file systems and old
// ones list them): the walk looks at each entry by its name to know which way it goes, and then
// judges the node it opens, which must be the one looked at. A tree copied so must come out as
// the copy of a typed listing does, byte for byte in what is printed; an entry that another node
// replaces between the look and the open is refused with nothing made of it. The fault library
// takes the types out of every listing the copier reads.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "CopyVariants.h"

namespace zelnor::test {
namespace {

const char* const kUntyped = "getdents64:1+:untyped";

// Only the first listing, the tree's top, untyped: the directories below it are listed with
// types, and those of theirs read ahead of the walk, as where an untyped file system holds a
// typed one's mount point.
const char* const kTopUntyped = "getdents64:1:untyped";

// A row of the mixed tree's copies: the options, whether an ordinary user runs the copy (who
// cannot look into a directory she may only list), whether the copy keeps times, and which
// listings are untyped.
struct MixedCase {
  const char* what;
  std::vector<std::string> options;
  bool asUser;
  bool times;
  const char* untyped = kUntyped;
};

void PrintTo(const MixedCase& c, std::ostream* out) { *out << c.what; }

const MixedCase kMixedCases[] = {
    {"recursive verbose", {"-rv"}, false, false},
    {"archive verbose", {"-av"}, false, true},
    {"links as links verbose", {"-drv"}, false, false},
    {"archive quiet", {"-a"}, false, true},
    {"archive verbose as an ordinary user", {"-av"}, true, true},
    {"progress as an ordinary user", {"--progress", "-a"}, true, true},
    {"archive verbose with the top untyped", {"-av"}, false, true, kTopUntyped},
    {"recursive verbose with the top untyped", {"-rv"}, false, false, kTopUntyped},
};

class UntypedTreeTest : public CopyVariantRowTest<MixedCase> {
 protected:
  // Files of every kind, hard links within a directory and across directories and batches, a
  // file large enough that a worker hands the rest of its batch back, links to a file, to a
  // directory and to nothing, empty and nested directories, a fifo, a file of 0 bytes, xattrs,
  // a directory that can be listed but not looked into and one that can be looked into only.
  void MakeMixedTree() {
    MakeDir("src");
    WriteFile("src/a", "a's data");
    SetXattr("src/a", "user.colour", "blue");
    WriteFile("src/zero", "");
    WriteFile("src/large", std::string((1 << 20) + 7, 'L'));
    ASSERT_EQ(mkfifo(Path("src/fifo").c_str(), 0644), 0);
    MakeLink("a", "src/link");
    MakeLink("d", "src/dirlink");
    MakeLink("nowhere", "src/dangling");
    MakeDir("src/empty");
    MakeDir("src/d");
    SetXattr("src/d", "user.kind", "directory");
    ASSERT_EQ(link(Path("src/a").c_str(), Path("src/d/hl").c_str()), 0);
    WriteFile("src/d/twin", "twins");
    ASSERT_EQ(link(Path("src/d/twin").c_str(), Path("src/d/twin2").c_str()), 0);
    MakeDir("src/d/e");
    MakeDir("src/d/e/f");
    WriteFile("src/d/e/f/deep", "deep");
    MakeDir("src/many");
    for (int i = 0; i < 150; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "src/many/m%03d", i);
      WriteFile(name, name);
    }
    ASSERT_EQ(link(Path("src/many/m000").c_str(), Path("src/many/m149-link").c_str()), 0);
    MakeDir("src/closed");
    WriteFile("src/closed/c1", "c1");
    WriteFile("src/closed/c2", "c2");
    ASSERT_EQ(chmod(Path("src/closed").c_str(), 0644), 0);
    MakeDir("src/unlisted");
    WriteFile("src/unlisted/u", "u");
    ASSERT_EQ(chmod(Path("src/unlisted").c_str(), 0311), 0);
    MakeDir("dst");
  }

  void GiveAway(const std::string& relative) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(Path(relative)))
      Chown(entry.path().string().substr(dir_.size() + 1), kNobody, kNogroup);
    Chown(relative, kNobody, kNogroup);
  }

  RunOptions Options() const {
    RunOptions options;
    if (Case().asUser) {
      options.uid = kNobody;
      options.gid = kNogroup;
    }
    return options;
  }

  std::vector<std::string> Args(std::vector<std::string> before) const {
    before.insert(before.end(), Case().options.begin(), Case().options.end());
    before.insert(before.end(), {"src", "dst"});
    return before;
  }

  // The shape of a copied tree below relative, one line per node in name order: path, mode,
  // owner, size, a hash of the data, the link text, xattrs, which earlier name shares its node,
  // and the modification time where the copy keeps times.
  std::string Shape(const std::string& relative) const {
    std::map<ino_t, std::string> firstNames;
    std::ostringstream out;
    AddShape(relative, firstNames, out);
    return out.str();
  }

  void AddShape(const std::string& relative, std::map<ino_t, std::string>& firstNames,
                std::ostringstream& out) const {
    struct stat st = Lstat(relative);
    out << relative << " " << std::oct << st.st_mode << std::dec << " " << st.st_uid << ":"
        << st.st_gid;
    if (S_ISREG(st.st_mode))
      out << " size=" << st.st_size << " data#" << std::hash<std::string>{}(ReadFile(relative));
    if (S_ISLNK(st.st_mode)) out << " -> " << LinkText(relative);
    for (const auto& [name, value] : Xattrs(relative)) out << " " << name << "=" << value;
    if (!S_ISDIR(st.st_mode) && st.st_nlink > 1) {
      auto [first, fresh] = firstNames.try_emplace(st.st_ino, relative);
      if (!fresh) out << " same node as " << first->second;
    }
    if (Case().times) out << " mtime=" << st.st_mtim.tv_sec << "." << st.st_mtim.tv_nsec;
    out << "\n";
    if (S_ISDIR(st.st_mode))
      for (const std::string& name : List(relative))
        AddShape(relative + "/" + name, firstNames, out);
  }

  // What a run printed, the time and rate of a progress summary left out.
  static std::string Printed(const RunResult& result) {
    static const std::regex kTimed(" in [^(]*\\([^)]*\\)");
    return "status " + std::to_string(result.status) + "\nout:\n" + result.out + "err:\n" +
           std::regex_replace(result.err, kTimed, "");
  }
};

// The copy of an untyped listing and the -u -v run over it print and leave what those of a typed
// listing do.
TEST_P(UntypedTreeTest, CopiesAsATypedListingDoes) {
  REQUIRE_ROOT("makes files of other users and the copies it compares keep their owners");
  MakeMixedTree();
  if (Case().asUser) {
    GiveAway("src");
    GiveAway("dst");
  }
  std::string typed = Printed(RunCopy(Args({}), Options()));
  std::string typedTree = Shape("dst/src");
  std::string typedAgain = Printed(RunCopy(Args({"-u", "-v"}), Options()));
  std::string typedAgainTree = Shape("dst/src");

  std::filesystem::remove_all(Path("dst/src"));
  EXPECT_EQ(Printed(RunCopy(Args({}), Options(), Case().untyped)), typed);
  EXPECT_EQ(Shape("dst/src"), typedTree);
  EXPECT_EQ(Printed(RunCopy(Args({"-u", "-v"}), Options(), Case().untyped)), typedAgain);
  EXPECT_EQ(Shape("dst/src"), typedAgainTree);
}

INSTANTIATE_TEST_SUITE_P(
    Options, UntypedTreeTest, inEveryVariant(kMixedCases),
    [](const ::testing::TestParamInfo<std::tuple<CopyVariant, MixedCase>>& info) {
      return variantRowName(info, rowName(std::get<1>(info.param).what));
    });

// What stands at the entry's name, before and after the change the test makes while the copier
// is held still just after its look at it (or, for kNothing, just after the listing).
enum class Node {
  kFile,
  kDirectory,
  kAnotherFile,
  kAnotherDirectory,
  kLinkToFile,
  kLinkToDirectory,
  kNothing
};

struct ReplacedCase {
  const char* what;
  Node was;
  Node becomes;
  std::vector<std::string> options;
};

void PrintTo(const ReplacedCase& c, std::ostream* out) { *out << c.what; }

const ReplacedCase kReplacedCases[] = {
    {"file then directory", Node::kFile, Node::kDirectory, {"-a"}},
    {"file then another file", Node::kFile, Node::kAnotherFile, {"-a"}},
    {"file then link to a file followed", Node::kFile, Node::kLinkToFile, {"-r"}},
    {"file then link to a file as a link", Node::kFile, Node::kLinkToFile, {"-a"}},
    {"directory then file", Node::kDirectory, Node::kFile, {"-a"}},
    {"directory then another directory", Node::kDirectory, Node::kAnotherDirectory, {"-a"}},
    {"directory then link to a directory", Node::kDirectory, Node::kLinkToDirectory, {"-r"}},
    {"file gone after the listing", Node::kFile, Node::kNothing, {"-a"}},
    {"directory gone after the listing", Node::kDirectory, Node::kNothing, {"-a"}},
};

// Whether an older copy of the entry stands in the destination before the run.
enum class Before { kNothing, kOldCopy };

void PrintTo(Before before, std::ostream* out) {
  *out << (before == Before::kOldCopy ? "over an old copy" : "fresh");
}

using ReplacedParam = std::tuple<bool, ReplacedCase, Before>;  // one CPU, the row, before

const std::string kOthers = "another node's secret";

class UntypedReplacedTest : public FaultFixture,
                            public ::testing::WithParamInterface<ReplacedParam> {
 protected:
  const ReplacedCase& Case() const { return std::get<1>(GetParam()); }
  bool OldCopy() const { return std::get<2>(GetParam()) == Before::kOldCopy; }

  // Makes a node of kind at relative; the other nodes hold kOthers.
  void Make(Node kind, const std::string& relative) {
    switch (kind) {
      case Node::kFile:
        WriteFile(relative, "the entry's data");
        break;
      case Node::kDirectory:
        MakeDir(relative);
        WriteFile(relative + "/f", "the entry's data");
        break;
      case Node::kAnotherFile:
        WriteFile(relative, kOthers);
        break;
      case Node::kAnotherDirectory:
        MakeDir(relative);
        WriteFile(relative + "/f", kOthers);
        break;
      case Node::kLinkToFile:
        MakeLink(Path("elsewhere/file"), relative);
        break;
      case Node::kLinkToDirectory:
        MakeLink(Path("elsewhere/directory"), relative);
        break;
      case Node::kNothing:
        break;
    }
  }

  // src holds the entry x and a file y beside it; elsewhere what takes x's place.
  void MakeTrees() {
    MakeDir("src");
    Make(Case().was, "src/x");
    WriteFile("src/y", "y");
    MakeDir("elsewhere");
    WriteFile("elsewhere/file", kOthers);
    MakeDir("elsewhere/directory");
    WriteFile("elsewhere/directory/f", kOthers);
    Make(Case().becomes, "elsewhere/x");
    MakeDir("dst");
    if (!OldCopy()) return;
    MakeDir("dst/src");
    if (Case().was == Node::kDirectory) {
      MakeDir("dst/src/x");
      WriteFile("dst/src/x/old", "old destination");
    } else {
      WriteFile("dst/src/x", "old destination");
    }
  }

  // The stop: after the look at x, each entry being looked at once in the walk's order, or after
  // the listing for a node gone before its look.
  std::string Stop() const {
    if (Case().becomes == Node::kNothing) return "getdents64:1:stop-after";
    std::vector<std::string> order = WalkOrder("src");
    size_t at = order[0] == "x" ? 1 : 2;
    return "statx-name:" + std::to_string(at) + ":stop-after";
  }

  void Change() {
    if (Case().becomes == Node::kNothing) {
      std::filesystem::remove_all(Path("src/x"));
      return;
    }
    ASSERT_EQ(renameat2(AT_FDCWD, Path("src/x").c_str(), AT_FDCWD, Path("elsewhere/x").c_str(),
                        RENAME_EXCHANGE),
              0);
  }

  // Starts the copier (pinned to one CPU when the row says so), changes x when it stops, lets it
  // go on and returns its exit status (-1 when it did not stop or end) and output.
  RunResult RunChangedAtStop() {
    std::vector<std::string> args = Case().options;
    args.insert(args.end(), {"src", "dst"});
    std::string output = Path("output");
    pid_t pid = StartPinned(args, std::string(kUntyped) + "," + Stop(), output);
    EXPECT_GT(pid, 0);
    RunResult result;
    if (pid <= 0) return result;
    int status = Wait(pid);
    EXPECT_TRUE(WIFSTOPPED(status)) << "the copier did not stop: status " << status;
    if (WIFSTOPPED(status)) {
      Change();
      EXPECT_EQ(kill(pid, SIGCONT), 0);
      status = Wait(pid);
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = ReadFile(output + ".out");
    result.err = ReadFile(output + ".err");
    EXPECT_EQ(unlink((output + ".out").c_str()), 0);
    EXPECT_EQ(unlink((output + ".err").c_str()), 0);
    return result;
  }

 private:
  // The child inherits the affinity of the thread that forks it.
  pid_t StartPinned(const std::vector<std::string>& args, const std::string& faults,
                    const std::string& output) {
    cpu_set_t all;
    bool pin = std::get<0>(GetParam()) && sched_getaffinity(0, sizeof all, &all) == 0;
    if (pin) {
      cpu_set_t one;
      CPU_ZERO(&one);
      int first = 0;
      while (!CPU_ISSET(first, &all)) ++first;
      CPU_SET(first, &one);
      EXPECT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    }
    pid_t pid = Start(args, dir_, faults, 0, {}, output);
    if (pin) {
      EXPECT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
    }
    return pid;
  }
};

// An entry that another node replaced between the walk's look at it and its open is refused:
// nothing is made of it and an older copy stays as it was; the rest is copied.
TEST_P(UntypedReplacedTest, RefusesTheNodeThatWasNotLookedAt) {
  MakeTrees();
  RunResult result = RunChangedAtStop();
  if (Case().becomes == Node::kNothing) {
    EXPECT_EQ(result.out, "Zelnor: cannot open src/x\n");
    EXPECT_EQ(result.err, reason("src/x", ENOENT));
  } else {
    EXPECT_EQ(result.out, "Zelnor: src/x was replaced while being copied\n");
    EXPECT_EQ(result.err, "");
  }
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(ReadFile("dst/src/y"), "y");
  if (!OldCopy()) {
    EXPECT_FALSE(Exists("dst/src/x"));
  } else if (Case().was == Node::kDirectory) {
    EXPECT_EQ(List("dst/src/x"), std::vector<std::string>{"old"});
    EXPECT_EQ(ReadFile("dst/src/x/old"), "old destination");
  } else {
    EXPECT_TRUE(S_ISREG(Lstat("dst/src/x").st_mode));
    EXPECT_EQ(ReadFile("dst/src/x"), "old destination");
  }
}

INSTANTIATE_TEST_SUITE_P(Races, UntypedReplacedTest,
                         ::testing::Combine(::testing::Bool(), ::testing::ValuesIn(kReplacedCases),
                                            ::testing::Values(Before::kNothing, Before::kOldCopy)),
                         [](const ::testing::TestParamInfo<ReplacedParam>& info) {
                           return rowName(std::get<1>(info.param).what) +
                                  (std::get<2>(info.param) == Before::kOldCopy ? "_OverAnOldCopy"
                                                                               : "_Fresh") +
                                  (std::get<0>(info.param) ? "_OneCpu" : "_AllCpus");
                         });

}  // namespace
}  // namespace zelnor::test
