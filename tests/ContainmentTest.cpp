// Merging into and replacing in a destination never reaches outside it and never loses what it
// holds: links and mount points inside a destination tree, sources that name a directory as "."
// or "..", a link that leads to its own destination, backups made twice in one run, and a backup
// name that is another name of the old destination.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "CopyVariants.h"

namespace zelnor::test {
namespace {

const std::vector<std::string> kLinkMergeFlags[] = {
    {"-r"}, {"-a"}, {"-r", "-b"}, {"-r", "-u"}, {"-a", "-b", "-u"}};

class LinkInDestinationTest : public CopyVariantRowTest<std::vector<std::string>> {};

// Merging into a destination tree never goes through a link found in it, whatever it leads to:
// outside the destination, back into the source, nowhere. A directory entry that meets one fails
// as on any node that is no directory; a file entry replaces the link itself, which is judged as
// the node it is (its own time under -u), not by what it leads to.
TEST_P(LinkInDestinationTest, MergesWithoutFollowingALinkInTheDestination) {
  const std::vector<std::string>& flags = Case();
  MakeDir("out");
  WriteFile("out/f", "O");
  const struct timespec later = {time(nullptr) + 1000, 0};
  SetTimes("out/f", later, later);
  MakeDir("a");
  WriteFile("a/f", "TOP");
  WriteFile("a/file", "NEW");
  WriteFile("a/own", "OWN");
  for (const char* sub : {"a/sub", "a/sub2", "a/gone", "a/deep", "a/deep/x"}) {
    MakeDir(sub);
    WriteFile(std::string(sub) + "/f", "SUB");
  }
  const std::string outside = Describe("out");
  const std::string source = Describe("a");
  const char* kLinks[][2] = {{"../../out", "dst/a/sub"},
                             {nullptr, "dst/a/sub2"},  // the source itself, by its full path
                             {"nowhere", "dst/a/gone"},
                             {"../../out/f", "dst/a/file"},
                             {nullptr, "dst/a/own"},  // the source file itself
                             {"../../../out", "dst/a/deep/x"}};
  auto textOf = [this](const char* text, const std::string& name) {
    return text ? std::string(text) : Path(name == "dst/a/own" ? "a/own" : "a");
  };
  auto refused = [](const std::string& name) {
    return "Zelnor: dst/a/" + name + " is not a directory\n";
  };
  MakeDir("dst");
  MakeDir("dst/a");
  MakeDir("dst/a/deep");
  for (const auto& [text, name] : kLinks) {
    MakeLink(textOf(text, name), name);
    SetTimes(name, {1000, 0}, {1000, 0});
  }
  std::vector<std::string> args = flags;
  args.insert(args.end(), {"a", "dst"});
  RunResult result = RunCopy(args);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, InWalkOrder("a", {{"f", ""},
                                          {"file", ""},
                                          {"own", ""},
                                          {"sub", refused("sub")},
                                          {"sub2", refused("sub2")},
                                          {"gone", refused("gone")},
                                          {"deep", refused("deep/x")}}));
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(Describe("out"), outside);
  EXPECT_EQ(Describe("a"), source);
  bool backup = std::find(flags.begin(), flags.end(), "-b") != flags.end();
  for (const auto& [text, name] : kLinks) {
    std::string replaced = name == std::string("dst/a/file") || name == std::string("dst/a/own")
                               ? std::string(name) + ".bak"
                               : name;
    if (replaced == name || backup) {
      EXPECT_EQ(LinkText(replaced), textOf(text, name)) << replaced;
    }
  }
  std::vector<std::string> names = {"deep", "f", "file", "gone", "own", "sub", "sub2"};
  if (backup) names = {"deep", "f", "file", "file.bak", "gone", "own", "own.bak", "sub", "sub2"};
  EXPECT_EQ(List("dst/a"), names);
  EXPECT_EQ(ReadFile("dst/a/f"), "TOP");
  for (const char* file : {"file", "own"}) {
    EXPECT_TRUE(S_ISREG(Lstat(std::string("dst/a/") + file).st_mode)) << file;
  }
  EXPECT_EQ(ReadFile("dst/a/file"), "NEW");
  EXPECT_EQ(ReadFile("dst/a/own"), "OWN");
  EXPECT_EQ(ReadFile("dst/a/deep/f"), "SUB");
}

INSTANTIATE_TEST_SUITE_P(
    Flags, LinkInDestinationTest, inEveryVariant(kLinkMergeFlags),
    [](const ::testing::TestParamInfo<std::tuple<CopyVariant, std::vector<std::string>>>& info) {
      return variantRowName(info, argsName(std::get<1>(info.param)));
    });

struct SameNodeBackupCase {
  const char* what;
  std::vector<std::string> args;
  std::string destination;  // a hard link of its backup name
  bool link;                // the copy is a recreated link
  std::string faults = "";
};

void PrintTo(const SameNodeBackupCase& c, std::ostream* out) { *out << c.what; }

const SameNodeBackupCase kSameNodeBackupCases[] = {
    {"a file", {"-b", "src", "f"}, "f", false},
    {"a file under -u", {"-b", "-u", "src", "f"}, "f", false},
    {"a file where names cannot be exchanged",
     {"-b", "src", "f"},
     "f",
     false,
     "renameat2:1+:EINVAL"},
    {"a recreated link", {"-b", "-d", "link", "f"}, "f", true},
    {"a file in a merged tree", {"-r", "-b", "files", "d"}, "d/files/f", false},
    {"a link in a merged tree", {"-a", "-b", "links", "d"}, "d/links/l", true},
};

class SameNodeBackupTest : public CopyVariantRowTest<SameNodeBackupCase> {};

// The old destination and its backup name are one file: the backup keeps it, the copy takes
// the destination's name, and no temporary is left.
TEST_P(SameNodeBackupTest, BacksUpOverAnotherNameOfTheSameFile) {
  const SameNodeBackupCase& c = Case();
  WriteFile("src", "new");
  MakeLink("src", "link");
  MakeDir("files");
  WriteFile("files/f", "new");
  MakeDir("links");
  MakeLink("f", "links/l");
  MakeDir("d");
  MakeDir("d/files");
  MakeDir("d/links");
  const std::string& destination = c.destination;
  WriteFile(destination, "old");
  SetTimes(destination, {1000, 0}, {1000, 0});
  ASSERT_EQ(link(Path(destination).c_str(), Path(destination + ".bak").c_str()), 0);
  const size_t slash = destination.rfind('/');
  const std::string parent = slash == std::string::npos ? "." : destination.substr(0, slash);
  std::vector<std::string> names = List(parent);
  const ino_t old = Lstat(destination).st_ino;
  RunResult result = RunCopy(c.args, {}, c.faults);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(List(parent), names) << "exactly the names there were";
  EXPECT_EQ(Lstat(destination + ".bak").st_ino, old);
  EXPECT_EQ(ReadFile(destination + ".bak"), "old");
  EXPECT_EQ(Lstat(destination + ".bak").st_nlink, 1u);
  if (c.link) {
    EXPECT_TRUE(S_ISLNK(Lstat(destination).st_mode));
  } else {
    EXPECT_EQ(ReadFile(destination), "new");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Variants, SameNodeBackupTest, inEveryVariant(kSameNodeBackupCases),
    [](const ::testing::TestParamInfo<std::tuple<CopyVariant, SameNodeBackupCase>>& info) {
      return variantRowName(info, rowName(std::get<1>(info.param).what));
    });

struct DotSourceCase {
  std::vector<std::string> args;
  std::string cwd;
};

void PrintTo(const DotSourceCase& c, std::ostream* out) {
  *out << ::testing::PrintToString(c.args) << " in " << c.cwd;
}

const DotSourceCase kDotSourceCases[] = {
    {{"-r", "..", "../../dst"}, "top/a/sub"},       {{"-a", "..", "../../dst"}, "top/a/sub"},
    {{"-r", "-b", "..", "../../dst"}, "top/a/sub"}, {{"-r", "-u", "..", "../../dst"}, "top/a/sub"},
    {{"-r", "../.", "../../dst"}, "top/a/sub"},     {{"-r", ".", "../dst"}, "top/a"},
    {{"-a", "-b", ".", "../dst"}, "top/a"},         {{"-r", "sub/..", "../dst"}, "top/a"},
};

class DotSourceTest : public CopyVariantRowTest<DotSourceCase> {};

// A source named "." or ".." (alone or at the end of a path) is copied into the target
// directory itself: its entries merge there, never into the target's parent or beside it.
TEST_P(DotSourceTest, CopiesADotSourceIntoTheTargetItself) {
  const DotSourceCase& c = Case();
  MakeDir("top");
  MakeDir("top/a");
  MakeDir("top/a/sub");
  MakeDir("top/dst");
  WriteFile("top/keep", "keep");
  WriteFile("top/a/keep", "A");
  WriteFile("top/dst/keep", "old");
  SetTimes("top/dst/keep", {1000, 0}, {1000, 0});
  RunResult result = RunCopy(c.args, {.cwd = Path(c.cwd)});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  bool backup = c.args[1] == "-b";
  std::vector<std::string> names = {"keep", "sub"};
  if (backup) names = {"keep", "keep.bak", "sub"};
  EXPECT_EQ(List("top/dst"), names);
  EXPECT_EQ(ReadFile("top/dst/keep"), "A");
  EXPECT_EQ(ReadFile("top/dst/keep.bak"), backup ? "old" : "");
  EXPECT_TRUE(S_ISDIR(Lstat("top/dst/sub").st_mode));
  EXPECT_EQ(List("top"), (std::vector<std::string>{"a", "dst", "keep"}));
  EXPECT_EQ(ReadFile("top/keep"), "keep");
}

INSTANTIATE_TEST_SUITE_P(
    Variants, DotSourceTest, inEveryVariant(kDotSourceCases),
    [](const ::testing::TestParamInfo<std::tuple<CopyVariant, DotSourceCase>>& info) {
      return variantRowName(info, argsName(std::get<1>(info.param).args));
    });

struct OwnLinkCase {
  std::vector<std::string> args;
  std::string source;  // as the message names it
};

void PrintTo(const OwnLinkCase& c, std::ostream* out) { *out << ::testing::PrintToString(c.args); }

const OwnLinkCase kOwnLinkCases[] = {
    {{"-d", "L", "f"}, "L"},       {{"-d", "L2", "f"}, "L2"},
    {{"-d", "-b", "L", "f"}, "L"}, {{"-d", "-u", "L2", "f"}, "L2"},
    {{"-a", "s/f", "."}, "s/f"},   {{"-a", "-b", "s/f", "."}, "s/f"},
    {{"-a", "s/", "."}, "s//f"},   {{"-a", "-b", "-u", "s/", "."}, "s//f"},
};

class OwnLinkTest : public CopyVariantRowTest<OwnLinkCase> {};

// Recreating links, a link whose chain leads to the destination file itself is that file: the
// file would become a link to itself, so it is refused as a copy onto itself.
TEST_P(OwnLinkTest, RefusesToRecreateALinkOverTheFileItLeadsTo) {
  const OwnLinkCase& c = Case();
  WriteFile("f", "d");
  MakeLink("f", "L");
  MakeLink("L", "L2");
  MakeDir("s");
  MakeLink("../L2", "s/f");
  SetTimes("f", {1000, 0}, {1000, 0});
  // A merge into "." under -a gives it its source's times; nothing else may change.
  auto entries = [this] {
    std::string all;
    for (const std::string& name : List(".")) all += Describe(name);
    return all;
  };
  const std::string before = entries();
  RunResult result = RunCopy(c.args);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "Zelnor: cannot copy " + c.source + " to itself\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(entries(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Variants, OwnLinkTest, inEveryVariant(kOwnLinkCases),
    [](const ::testing::TestParamInfo<std::tuple<CopyVariant, OwnLinkCase>>& info) {
      return variantRowName(info, argsName(std::get<1>(info.param).args));
    });

struct TwiceCase {
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string copy;  // dir/f afterwards: its content, or "-> " and its link text
  bool backedUp;     // dir/f.bak holds the old dir/f
};

void PrintTo(const TwiceCase& c, std::ostream* out) { *out << ::testing::PrintToString(c.args); }

std::string refusedTwice(const std::string& destination, const std::string& source) {
  return "Zelnor: will not overwrite just-created " + destination + " with " + source + "\n";
}

const TwiceCase kTwiceCases[] = {
    {{"-b", "f", "f", "dir"}, 1, refusedTwice("dir/f", "f"), "new", true},
    {{"-a", "-b", "f", "f", "dir"}, 1, refusedTwice("dir/f", "f"), "new", true},
    {{"-b", "-u", "f", "y/f", "dir"}, 1, refusedTwice("dir/f", "y/f"), "new", true},
    {{"-b", "-d", "l/f", "f", "dir"}, 1, refusedTwice("dir/f", "f"), "-> elsewhere", true},
    {{"-r", "-b", "x/", "y/", "dir"}, 1, refusedTwice("dir//f", "y//f"), "x", true},
    {{"f", "y/f", "dir"}, 0, "", "y", false},
    {{"-r", "x/", "y/", "dir"}, 0, "", "y", false},
};

class TwiceTest : public CopyVariantRowTest<TwiceCase> {};

// Under -b a destination that this run has itself written is not replaced again: that would
// replace the backup made of what stood there before with the run's own copy. Without -b a later
// source replaces an earlier one's copy as usual.
TEST_P(TwiceTest, NeverReplacesABackupWithItsOwnCopy) {
  const TwiceCase& c = Case();
  WriteFile("f", "new");
  MakeDir("l");
  MakeLink("elsewhere", "l/f");
  MakeDir("x");
  WriteFile("x/f", "x");
  MakeDir("y");
  WriteFile("y/f", "y");
  // Newer than any copy made now, so that -u lets it replace one.
  SetTimes("y/f", {time(nullptr) + 1000, 0}, {time(nullptr) + 1000, 0});
  MakeDir("dir");
  WriteFile("dir/f", "OLD");
  SetTimes("dir/f", {1000, 0}, {1000, 0});
  RunResult result = RunCopy(c.args);
  EXPECT_EQ(result.status, c.status);
  EXPECT_EQ(result.out, c.out);
  EXPECT_EQ(result.err, "");
  std::vector<std::string> names = {"f"};
  if (c.backedUp) names.push_back("f.bak");
  EXPECT_EQ(List("dir"), names);
  bool link = S_ISLNK(Lstat("dir/f").st_mode);
  EXPECT_EQ(link ? "-> " + LinkText("dir/f") : ReadFile("dir/f"), c.copy);
  if (c.backedUp) {
    EXPECT_EQ(ReadFile("dir/f.bak"), "OLD");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Variants, TwiceTest, inEveryVariant(kTwiceCases),
    [](const ::testing::TestParamInfo<std::tuple<CopyVariant, TwiceCase>>& info) {
      return variantRowName(info, argsName(std::get<1>(info.param).args));
    });

const std::vector<std::string> kIntoItselfFlags[] = {
    {"-r", "-v"}, {"-a", "-v"}, {"-a", "-b", "-v"}};

class MountIntoItselfTest : public CopyVariantRowTest<std::vector<std::string>> {};

// A tree that reaches its own copy through a bind mount meets a directory this run has just
// made: that copy into itself is refused once, and nothing more is made below it.
TEST_P(MountIntoItselfTest, RefusesOnceToCopyIntoItselfThroughAMount) {
  if (!Privileged()) GTEST_SKIP() << "bind mounts need root";
  const std::vector<std::string>& flags = Case();
  // The destination is a mount of a directory inside the source.
  MakeDir("top");
  MakeDir("top/a");
  MakeDir("top/a/sub");
  WriteFile("top/a/f", "f");
  {
    ScopedMount mount(Path("m"), BindOf{Path("top/a/sub")});
    ASSERT_TRUE(mount.Mounted());
    std::vector<std::string> args = flags;
    args.insert(args.end(), {"top/a", "m"});
    RunResult result = RunCopy(args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "Directory m/a is created\n" +
                              InWalkOrder("top/a", {{"f", "top/a/f -> m/a/f\n"},
                                                    {"sub",
                                                     "Directory m/a/sub is created\n"
                                                     "Zelnor: cannot copy top/a/sub/a into "
                                                     "itself\n"}}));
    EXPECT_EQ(result.err, "");
  }
  EXPECT_EQ(List("top/a/sub/a"), (std::vector<std::string>{"f", "sub"}));
  EXPECT_EQ(List("top/a/sub/a/sub"), std::vector<std::string>{});
  // The source holds a mount of the destination.
  MakeDir("a");
  MakeDir("dst");
  WriteFile("a/f", "f");
  {
    ScopedMount mount(Path("a/m"), BindOf{Path("dst")});
    ASSERT_TRUE(mount.Mounted());
    std::vector<std::string> args = flags;
    args.insert(args.end(), {"a", "dst"});
    RunResult result = RunCopy(args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "Directory dst/a is created\n" +
                              InWalkOrder("a", {{"f", "a/f -> dst/a/f\n"},
                                                {"m",
                                                 "Directory dst/a/m is created\n"
                                                 "Zelnor: cannot copy a/m/a into itself\n"}}));
    EXPECT_EQ(result.err, "");
  }
  EXPECT_EQ(List("dst/a"), (std::vector<std::string>{"f", "m"}));
  EXPECT_EQ(List("dst/a/m"), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Flags, MountIntoItselfTest, inEveryVariant(kIntoItselfFlags),
    [](const ::testing::TestParamInfo<std::tuple<CopyVariant, std::vector<std::string>>>& info) {
      return variantRowName(info, argsName(std::get<1>(info.param)));
    });

// Where a merge meets a mount inside the destination: another file system or a bind mount.
struct MountInDestinationCase {
  const char* what;
  bool bind;
  std::vector<std::string> flags;
};

void PrintTo(const MountInDestinationCase& c, std::ostream* out) {
  *out << c.what << " " << ::testing::PrintToString(c.flags);
}

const MountInDestinationCase kMountInDestinationCases[] = {
    {"tmpfs", false, {"-r"}},           {"tmpfs", false, {"-a"}},
    {"tmpfs", false, {"-r", "-u"}},     {"tmpfs", false, {"-a", "-b"}},
    {"bind mount", true, {"-r"}},       {"bind mount", true, {"-a"}},
    {"bind mount", true, {"-r", "-u"}}, {"bind mount", true, {"-a", "-b"}},
};

class MountInDestinationTest : public CopyVariantRowTest<MountInDestinationCase> {};

// A merge does not enter a mount point it meets inside the destination tree, whether another
// file system or a bind mount of a directory of the same disk: that directory's copy fails and
// nothing is written into the mount.
TEST_P(MountInDestinationTest, MergesIntoNoMountInsideTheDestination) {
  if (!Privileged()) GTEST_SKIP() << "mounting needs root";
  MakeDir("a");
  MakeDir("a/m");
  WriteFile("a/m/f", "NEW");
  WriteFile("a/g", "G");
  MakeDir("out");
  WriteFile("out/keep", "outside");
  const bool bind = Case().bind;
  const std::vector<std::string>& flags = Case().flags;
  MakeDir("dst");
  MakeDir("dst/a");
  {
    std::optional<ScopedMount> mount;
    if (bind) {
      mount.emplace(Path("dst/a/m"), BindOf{Path("out")});
    } else {
      mount.emplace(Path("dst/a/m"), "tmpfs");
    }
    ASSERT_TRUE(mount->Mounted());
    const std::string before = Describe("out") + Describe("dst/a/m");
    std::vector<std::string> args = flags;
    args.insert(args.end(), {"a", "dst"});
    RunResult result = RunCopy(args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out,
              InWalkOrder("a", {{"g", ""}, {"m", "Zelnor: directory dst/a/m cannot open\n"}}));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(Describe("out") + Describe("dst/a/m"), before);
    EXPECT_EQ(ReadFile("dst/a/g"), "G");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Mounts, MountInDestinationTest, inEveryVariant(kMountInDestinationCases),
    [](const ::testing::TestParamInfo<std::tuple<CopyVariant, MountInDestinationCase>>& info) {
      const MountInDestinationCase& c = std::get<1>(info.param);
      return variantRowName(info, rowName(c.what) + "_" + argsName(c.flags));
    });

enum class Obstacle {
  kTreeIsAFileSystem,          // the tree to remove is a mounted file system itself
  kTreeIsABindMount,           // the tree is another directory mounted again
  kFileSystemInside,           // a file system is mounted deep inside it
  kBindMountInside,            // a directory of the same disk is mounted inside it
  kOthersFileInASticky,        // run by an ordinary user: another's file in a sticky directory
  kUnwritableDirectoryInside,  // run by an ordinary user: a directory of its own it cannot change
};

struct ObstacleCase {
  const char* what;
  Obstacle obstacle;
  int error;  // the reason the removal gives
};

struct RemovalForm {
  std::vector<std::string> args;
  std::string tree;  // as the message names it
};

const ObstacleCase kObstacles[] = {
    {"a mounted file system", Obstacle::kTreeIsAFileSystem, EXDEV},
    {"a bind mount", Obstacle::kTreeIsABindMount, EXDEV},
    {"a file system mounted inside", Obstacle::kFileSystemInside, EXDEV},
    {"a bind mount inside", Obstacle::kBindMountInside, EXDEV},
    {"another user's file in a sticky directory", Obstacle::kOthersFileInASticky, EPERM},
    {"a directory its owner cannot write", Obstacle::kUnwritableDirectoryInside, EACCES},
};

const RemovalForm kRemovalForms[] = {
    {{"x", "d"}, "d/x"},
    {{"-u", "x", "d"}, "d/x"},
    {{"-r", "s/", "d"}, "d//x"},
    {{"-a", "s/", "d"}, "d//x"},
};

// An obstacle met by one form of the copy.
struct ObstacleRow {
  const ObstacleCase* obstacle;
  const RemovalForm* form;
};

void PrintTo(const ObstacleRow& row, std::ostream* out) {
  *out << row.obstacle->what << ": " << ::testing::PrintToString(row.form->args);
}

std::vector<ObstacleRow> obstacleRows() {
  std::vector<ObstacleRow> rows;
  for (const ObstacleCase& obstacle : kObstacles)
    for (const RemovalForm& form : kRemovalForms) rows.push_back({&obstacle, &form});
  return rows;
}

class ObstacleTest : public CopyVariantRowTest<ObstacleRow> {};

// A directory that a file is to replace is removed whole or not at all: whatever would stop the
// removal, found anywhere in the tree, fails it before the first entry is removed. A mount point
// is never entered, whether another file system or a bind mount of the same disk.
TEST_P(ObstacleTest, RemovesNothingOfATreeThatCannotBeRemovedWhole) {
  if (!Privileged()) GTEST_SKIP() << "mounting and acting as another user need root";
  const ObstacleCase& c = *Case().obstacle;
  const RemovalForm& form = *Case().form;
  WriteFile("x", "new");
  MakeDir("s");
  WriteFile("s/x", "new");
  const struct timespec later = {time(nullptr) + 1000, 0};
  SetTimes("x", later, later);
  SetTimes("s/x", later, later);
  bool asNobody = c.obstacle == Obstacle::kOthersFileInASticky ||
                  c.obstacle == Obstacle::kUnwritableDirectoryInside;
  MakeDir("outside");
  WriteFile("outside/keep", "outside");
  MakeDir("d");
  std::optional<ScopedMount> mount;
  if (c.obstacle == Obstacle::kTreeIsAFileSystem) {
    mount.emplace(Path("d/x"), "tmpfs");
  } else if (c.obstacle == Obstacle::kTreeIsABindMount) {
    mount.emplace(Path("d/x"), BindOf{Path("outside")});
  } else {
    MakeDir("d/x");
  }
  WriteFile("d/x/other", "other");
  MakeDir("d/x/sub");
  WriteFile("d/x/sub/deep", "deep");
  if (c.obstacle == Obstacle::kFileSystemInside) {
    mount.emplace(Path("d/x/sub/m"), "tmpfs");
    WriteFile("d/x/sub/m/kept", "mounted");
  } else if (c.obstacle == Obstacle::kBindMountInside) {
    mount.emplace(Path("d/x/sub/m"), BindOf{Path("outside")});
  }
  ASSERT_TRUE(!mount || mount->Mounted());
  if (asNobody) {
    for (const char* node : {"d", "d/x", "d/x/other", "d/x/sub", "d/x/sub/deep"})
      Chown(node, kNobody, kNogroup);
  }
  if (c.obstacle == Obstacle::kOthersFileInASticky) {
    MakeDir("d/x/sub/shared", 01777);
    WriteFile("d/x/sub/shared/root's", "root's");
  } else if (c.obstacle == Obstacle::kUnwritableDirectoryInside) {
    MakeDir("d/x/sub/locked", 0555);
    WriteFile("d/x/sub/locked/f", "locked");
    Chown("d/x/sub/locked/f", kNobody, kNogroup);
    Chown("d/x/sub/locked", kNobody, kNogroup);
  }
  const std::string before = Describe("d/x") + Describe("outside");
  RunOptions options;
  if (asNobody) options.uid = kNobody;
  RunResult result = RunCopy(form.args, options);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "Zelnor: " + form.tree + " cannot be removed\n");
  EXPECT_EQ(result.err, reason(form.tree, c.error));
  EXPECT_EQ(Describe("d/x") + Describe("outside"), before);
  EXPECT_EQ(List("d"), std::vector<std::string>{"x"}) << "no copy, no temporary";
}

INSTANTIATE_TEST_SUITE_P(
    Variants, ObstacleTest,
    ::testing::Combine(::testing::ValuesIn(kCopyVariants), ::testing::ValuesIn(obstacleRows())),
    [](const ::testing::TestParamInfo<std::tuple<CopyVariant, ObstacleRow>>& info) {
      const ObstacleRow& row = std::get<1>(info.param);
      return variantRowName(info, rowName(row.obstacle->what) + "_" + argsName(row.form->args));
    });

}  // namespace
}  // namespace zelnor::test
