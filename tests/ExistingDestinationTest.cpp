// An existing destination: refused when it is the source itself, skipped under -u when it is not
// older, moved to its ".bak" name under -b, otherwise replaced (a real directory with its tree, a
// link as a link), and kept exactly as it was whenever the new copy fails.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace zelnor::test {
namespace {

class ExistingDestinationTest : public ZelnorTest {
 protected:
  // Inode, modification time and content of a file: equal only when it was left untouched.
  std::string Fingerprint(const std::string& relative) const {
    struct stat st = Lstat(relative);
    return "inode " + std::to_string(st.st_ino) + " mtime " + std::to_string(st.st_mtim.tv_sec) +
           "." + std::to_string(st.st_mtim.tv_nsec) + " data " + ReadFile(relative);
  }

  // A fresh directory of the given name that the unprivileged user may write in.
  void MakeOpenDir(const std::string& relative) {
    MakeDir(relative);
    Chown(relative, kNobody, kNogroup);
  }
};

struct timespec at(time_t seconds, long nanoseconds = 0) {
  return {seconds, nanoseconds};
}

struct SameFileCase {
  std::vector<std::string> args;
  std::string source;  // as the message names it
};

void PrintTo(const SameFileCase& c, std::ostream* out) { *out << ::testing::PrintToString(c.args); }

class SameFileTest : public ExistingDestinationTest,
                     public ::testing::WithParamInterface<SameFileCase> {};

TEST_P(SameFileTest, RefusesToCopyAFileOntoItself) {
  const SameFileCase& c = GetParam();
  WriteFile("f", "data");
  ASSERT_EQ(link(Path("f").c_str(), Path("h").c_str()), 0);
  MakeLink("f", "l");
  MakeLink("l", "chain");
  MakeLink("nowhere", "dangling");
  ASSERT_EQ(mkfifo(Path("p").c_str(), 0644), 0);
  MakeDir("d");
  WriteFile("d/g", "in d");
  ASSERT_EQ(link(Path("f").c_str(), Path("d/f").c_str()), 0);
  SetTimes("f", at(1000), at(1000));
  const std::string before = Describe(".");
  const std::string file = Fingerprint("f");
  std::vector<std::string> args = {"-v"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  RunResult result = Run(args);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "Zelnor: cannot copy " + c.source + " to itself\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(Describe("."), before);
  EXPECT_EQ(Fingerprint("f"), file);
}

INSTANTIATE_TEST_SUITE_P(
    Operands, SameFileTest,
    ::testing::Values(SameFileCase{{"f", "f"}, "f"},      // directly
                      SameFileCase{{"f", "."}, "f"},      // through a directory operand
                      SameFileCase{{"d/g", "d"}, "d/g"},  // the directory that holds it
                      SameFileCase{{"f", "h"}, "f"},      // a hard link
                      SameFileCase{{"f", "d"}, "f"},      // a hard link, joined inside a directory
                      SameFileCase{{"l", "l"}, "l"},      // a link source onto the link itself
                      SameFileCase{{"-d", "l", "l"}, "l"},  // the same, recreating links
                      SameFileCase{{"l", "."}, "l"},        // the link itself, joined
                      SameFileCase{{"l", "f"}, "l"},        // followed: the file it leads to
                      SameFileCase{{"l", "h"}, "l"},        // followed: a hard link of that file
                      SameFileCase{{"-d", "l", "f"}, "l"},  // recreated over the file it leads to
                      SameFileCase{{"-d", "chain", "f"}, "chain"},  // through a chain of links
                      SameFileCase{{"-d", "-b", "l", "f"}, "l"},
                      SameFileCase{{"-d", "-u", "chain", "h"}, "chain"},
                      // a link leading nowhere, onto itself
                      SameFileCase{{"dangling", "dangling"}, "dangling"},
                      SameFileCase{{"-d", "dangling", "dangling"}, "dangling"},
                      SameFileCase{{"p", "p"}, "p"},        // a FIFO, before it is passed over
                      SameFileCase{{"-b", "f", "f"}, "f"},  // no backup is made of it
                      SameFileCase{{"-b", "l", "f"}, "l"},
                      SameFileCase{{"-u", "f", "f"}, "f"}),  // refused before -u could skip it
    [](const ::testing::TestParamInfo<SameFileCase>& info) { return argsName(info.param.args); });

// A link recreated over a file replaces it, unless the file is the one the link leads to: that
// file would become a link to itself and its data would be gone.
TEST_F(ExistingDestinationTest, RecreatesALinkOverAnotherFileOnly) {
  WriteFile("t", "target");
  WriteFile("u", "other");
  MakeLink("t", "l");
  RunResult result = Run({"-v", "-d", "l", "t"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "Zelnor: cannot copy l to itself\n");
  EXPECT_TRUE(S_ISREG(Lstat("t").st_mode));
  EXPECT_EQ(ReadFile("t"), "target");
  result = Run({"-v", "-d", "l", "u"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "u is removed\nSymlink u -> t created\n");
  EXPECT_EQ(LinkText("u"), "t");
  EXPECT_EQ(LinkText("l"), "t");
}

struct StageCase {
  std::vector<std::string> args;
  int status;
  std::string out;
};

void PrintTo(const StageCase& c, std::ostream* out) { *out << ::testing::PrintToString(c.args); }

class TurnedAwayTest : public ExistingDestinationTest,
                       public ::testing::WithParamInterface<StageCase> {};

// The same-file and update tests come before directories and special files are turned away,
// and what is turned away never touches the destination.
TEST_P(TurnedAwayTest, TurnsAwayDirectoriesAndSpecialFilesAfterTheTests) {
  const StageCase& c = GetParam();
  MakeDir("dir");
  WriteFile("dir/inside", "source tree");
  MakeDir("dst");
  MakeDir("dst/dir");
  WriteFile("dst/dir/kept", "old tree");
  ASSERT_EQ(mkfifo(Path("p").c_str(), 0644), 0);
  WriteFile("file", "old");
  SetTimes("dir", at(1000), at(1000));
  SetTimes("dst/dir", at(2000), at(2000));
  const std::string before = Describe(".");
  std::vector<std::string> args = {"-v"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  RunResult result = Run(args);
  EXPECT_EQ(result.status, c.status);
  EXPECT_EQ(result.out, c.out);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(Describe("."), before);
}

INSTANTIATE_TEST_SUITE_P(
    Operands, TurnedAwayTest,
    ::testing::Values(
        StageCase{{"-u", "dir", "dst"}, 0, "dir is not newer,\n so dst/dir is not replaced\n"},
        StageCase{
            {"-u", "-b", "dir", "dst"}, 0, "dir is not newer,\n so dst/dir is not replaced\n"},
        StageCase{{"dir", "dst"}, 1, "Zelnor: dir: omitting directory\n"},
        StageCase{{"-b", "dir", "dst"}, 1, "Zelnor: dir: omitting directory\n"},
        StageCase{{"p", "file"}, 0, ""}, StageCase{{"-b", "p", "file"}, 0, ""}),
    [](const ::testing::TestParamInfo<StageCase>& info) { return argsName(info.param.args); });

struct UpdateCase {
  const char* what;
  std::vector<std::string> flags;
  bool destinationExists;
  struct timespec source, destination;
  bool copied;
};

void PrintTo(const UpdateCase& c, std::ostream* out) { *out << c.what; }

class UpdateTest : public ExistingDestinationTest,
                   public ::testing::WithParamInterface<UpdateCase> {};

TEST_P(UpdateTest, UpdatesOnlyADestinationOlderThanItsSource) {
  const UpdateCase& c = GetParam();
  WriteFile("src", "new");
  SetTimes("src", c.source, c.source);
  if (c.destinationExists) {
    WriteFile("dst", "old");
    SetTimes("dst", c.destination, c.destination);
    ASSERT_EQ(Lstat("dst").st_mtim.tv_nsec, c.destination.tv_nsec)
        << "the file system keeps no fraction of a second";
  }
  bool backup = !c.flags.empty();
  std::vector<std::string> args = {"-v", "-u"};
  args.insert(args.end(), c.flags.begin(), c.flags.end());
  args.insert(args.end(), {"src", "dst"});
  RunResult result = Run(args);
  std::string out = "src is not newer,\n so dst is not replaced\n";
  if (c.copied) {
    out = !c.destinationExists ? "" : backup ? "dst is backed up\n" : "dst is removed\n";
    out += "src -> dst\n";
  }
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, out);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(ReadFile("dst"), c.copied ? "new" : "old");
  std::vector<std::string> names = {"dst", "src"};
  if (backup && c.copied) names = {"dst", "dst.bak", "src"};
  EXPECT_EQ(List("."), names);
  if (backup && c.copied) {
    EXPECT_EQ(ReadFile("dst.bak"), "old");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Times, UpdateTest,
    ::testing::Values(
        UpdateCase{"newer", {}, true, at(2000), at(1000), true},
        UpdateCase{"equal", {}, true, at(1000, 5), at(1000, 5), false},
        UpdateCase{"equal whole seconds", {}, true, at(1000), at(1000), false},
        UpdateCase{"older", {}, true, at(1000), at(2000), false},
        UpdateCase{"missing destination", {}, false, at(1000), at(0), true},
        UpdateCase{"newer within the second", {}, true, at(1000, 600), at(1000, 500), true},
        UpdateCase{"older within the second", {}, true, at(1000, 400), at(1000, 500), false},
        UpdateCase{"whole-second destination, same second",
                   {},
                   true,
                   at(1000, 999999999),
                   at(1000),
                   false},
        UpdateCase{"whole-second destination, next second", {}, true, at(1001, 1), at(1000), true},
        UpdateCase{"newer with -b", {"-b"}, true, at(2000), at(1000), true},
        UpdateCase{"not newer with -b", {"-b"}, true, at(1000), at(2000), false}),
    rowWhat<UpdateCase>);

struct FinerTimeCase {
  const char* what;
  struct timespec source, destination;
};

void PrintTo(const FinerTimeCase& c, std::ostream* out) { *out << c.what; }

class FinerTimeTest : public ExistingDestinationTest,
                      public ::testing::WithParamInterface<FinerTimeCase> {};

// A destination time that falls on 100 ns or 10 ms is the source's cut to that step only where
// the file system keeps no finer time, as its own change time shows: here (nanoseconds) a source
// newer by less than the step is newer still.
TEST_P(FinerTimeTest, UpdatesADestinationWhoseFileSystemKeepsFinerTimesThanItsOwn) {
  const auto& [what, source, destination] = GetParam();
  WriteFile("src", "new");
  SetTimes("src", source, source);
  WriteFile("dst", "old");
  // The change time the file system sets must not fall on the step by chance.
  for (int tries = 0; tries < 20; ++tries) {
    SetTimes("dst", destination, destination);
    if (Lstat("dst").st_ctim.tv_nsec % 100 != 0) break;
  }
  ASSERT_NE(Lstat("dst").st_ctim.tv_nsec % 100, 0);
  RunResult result = Run({"-u", "src", "dst"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(ReadFile("dst"), "new") << destination.tv_nsec;
}

INSTANTIATE_TEST_SUITE_P(
    Steps, FinerTimeTest,
    ::testing::Values(FinerTimeCase{"on 100 ns", {1000, 123456789}, {1000, 123456700}},
                      FinerTimeCase{"on 10 ms", {1000, 125000000}, {1000, 120000000}}),
    rowWhat<FinerTimeCase>);

struct FollowedUpdateCase {
  const char* what;
  std::vector<std::string> flags;
  time_t linkTime, fileTime;  // the destination's is 2000
  std::string out;
};

void PrintTo(const FollowedUpdateCase& c, std::ostream* out) { *out << c.what; }

class FollowedUpdateTest : public ExistingDestinationTest,
                           public ::testing::WithParamInterface<FollowedUpdateCase> {};

// A followed link is judged by the file it leads to, whose data is copied; a link recreated
// under -d by its own time.
TEST_P(FollowedUpdateTest, UpdatesAFollowedLinkByTheTimeOfItsFile) {
  const FollowedUpdateCase& c = GetParam();
  WriteFile("f", "edited");
  MakeLink("f", "l");
  WriteFile("dst", "old");
  SetTimes("f", at(c.fileTime), at(c.fileTime));
  SetTimes("l", at(c.linkTime), at(c.linkTime));
  SetTimes("dst", at(2000), at(2000));
  std::vector<std::string> args = {"-v", "-u"};
  args.insert(args.end(), c.flags.begin(), c.flags.end());
  args.insert(args.end(), {"l", "dst"});
  RunResult result = Run(args);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, c.out);
  EXPECT_EQ(result.err, "");
  bool skipped = c.out.find("not newer") != std::string::npos;
  bool recreated = c.flags.size() == 1 && !skipped;
  EXPECT_EQ(S_ISLNK(Lstat("dst").st_mode), recreated);
  if (!recreated) {
    EXPECT_EQ(ReadFile("dst"), skipped ? "old" : "edited");
  }
  EXPECT_EQ(ReadFile("f"), "edited");
}

INSTANTIATE_TEST_SUITE_P(
    Times, FollowedUpdateTest,
    ::testing::Values(
        FollowedUpdateCase{
            "file edited after the copy", {}, 1000, 3000, "dst is removed\nTraverse f\nl -> dst\n"},
        FollowedUpdateCase{
            "file older, link newer", {}, 3000, 1000, "l is not newer,\n so dst is not replaced\n"},
        FollowedUpdateCase{
            "-d, link older", {"-d"}, 1000, 3000, "l is not newer,\n so dst is not replaced\n"},
        FollowedUpdateCase{
            "-d, link newer", {"-d"}, 3000, 1000, "dst is removed\nSymlink dst -> f created\n"}),
    rowWhat<FollowedUpdateCase>);

struct LinkUpdateCase {
  const char* what;
  time_t linkTime;      // of the source link; the destination link's own is 2000
  const char* leadsTo;  // what the destination link leads to
  bool remade;
};

void PrintTo(const LinkUpdateCase& c, std::ostream* out) { *out << c.what; }

class LinkUpdateTest : public ExistingDestinationTest,
                       public ::testing::WithParamInterface<LinkUpdateCase> {};

// Under -d a link is a node of its own: a destination link is judged by its own time, never by
// what it leads to, so that an up-to-date link, one leading nowhere too, is not made again.
TEST_P(LinkUpdateTest, UpdatesALinkUnderDByTheLinksOwnTime) {
  const LinkUpdateCase& c = GetParam();
  WriteFile("new", "new");
  SetTimes("new", at(5000), at(5000));
  MakeLink("new", "l");
  SetTimes("l", at(c.linkTime), at(c.linkTime));
  MakeLink(c.leadsTo, "dst");
  SetTimes("dst", at(2000), at(2000));
  ino_t before = Lstat("dst").st_ino;
  RunResult result = Run({"-d", "-u", "-v", "l", "dst"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, c.remade ? "dst is removed\nSymlink dst -> new created\n"
                                 : "l is not newer,\n so dst is not replaced\n");
  EXPECT_EQ(LinkText("dst"), c.remade ? "new" : c.leadsTo);
  EXPECT_EQ(Lstat("dst").st_ino == before, !c.remade);
}

INSTANTIATE_TEST_SUITE_P(
    Times, LinkUpdateTest,
    ::testing::Values(LinkUpdateCase{"older, leading to a newer file", 1000, "new", false},
                      LinkUpdateCase{"older, leading nowhere", 1000, "nowhere", false},
                      LinkUpdateCase{"as old, leading nowhere", 2000, "nowhere", false},
                      LinkUpdateCase{"newer, leading to a newer file", 3000, "new", true},
                      LinkUpdateCase{"newer, leading nowhere", 3000, "nowhere", true}),
    rowWhat<LinkUpdateCase>);

struct BackupCase {
  const char* what;
  std::string operand;      // the destination operand
  std::string destination;  // the name the copy gets
  bool olderBackup;         // a backup of that name exists already
};

void PrintTo(const BackupCase& c, std::ostream* out) { *out << c.what; }

class BackupTest : public ExistingDestinationTest,
                   public ::testing::WithParamInterface<BackupCase> {};

TEST_P(BackupTest, BacksUpTheOldDestination) {
  const BackupCase& c = GetParam();
  MakeDir("dir");
  WriteFile("src", "new");
  WriteFile(c.destination, "old");
  if (c.olderBackup) WriteFile(c.destination + ".bak", "oldest");
  const std::string old = Fingerprint(c.destination);
  RunResult result = Run({"-v", "-b", "src", c.operand});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, c.destination + " is backed up\nsrc -> " + c.destination + "\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(ReadFile(c.destination), "new");
  EXPECT_EQ(Fingerprint(c.destination + ".bak"), old);
  EXPECT_EQ(ReadFile("src"), "new");
  if (c.operand == "dir") {
    EXPECT_EQ(List("dir"), (std::vector<std::string>{"src", "src.bak"}));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Destinations, BackupTest,
    ::testing::Values(BackupCase{"in place", "dst", "dst", false},
                      BackupCase{"inside a directory operand", "dir", "dir/src", false},
                      BackupCase{"an older backup replaced", "dst", "dst", true},
                      BackupCase{"an older backup replaced inside a directory", "dir", "dir/src",
                                 true}),
    rowWhat<BackupCase>);

TEST_F(ExistingDestinationTest, BacksUpADirectoryWithItsTree) {
  WriteFile("src", "new");
  MakeDir("dir");
  MakeDir("dir/src");
  WriteFile("dir/src/inside", "old tree");
  const std::string inside = Fingerprint("dir/src/inside");
  RunResult result = Run({"-v", "-b", "src", "dir"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "dir/src is backed up\nsrc -> dir/src\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(ReadFile("dir/src"), "new");
  EXPECT_TRUE(S_ISDIR(Lstat("dir/src.bak").st_mode));
  EXPECT_EQ(List("dir/src.bak"), std::vector<std::string>{"inside"});
  EXPECT_EQ(Fingerprint("dir/src.bak/inside"), inside);
}

struct LongBackupCase {
  const char* what;
  int length;          // of the last component of the operand, below four of 200 characters
  bool intoDirectory;  // the operand is a directory, in which the copy is named src
  bool fits;
};

void PrintTo(const LongBackupCase& c, std::ostream* out) { *out << c.what; }

class LongBackupTest : public ExistingDestinationTest,
                       public ::testing::WithParamInterface<LongBackupCase> {};

TEST_P(LongBackupTest, RefusesABackupNameOverThePathLimit) {
  const LongBackupCase& c = GetParam();
  // Four directories of 200 characters and their slashes: 804 characters.
  std::string deep;
  for (int i = 0; i < 4; ++i) {
    deep += std::string(200, static_cast<char>('a' + i));
    MakeDir(deep);
    deep += "/";
  }
  WriteFile("src", "new");
  MakeDir(deep + std::string(212, 'j'));
  const std::string last(static_cast<size_t>(c.length), c.intoDirectory ? 'j' : 'x');
  const std::string destination = deep + last + (c.intoDirectory ? "/src" : "");
  ASSERT_LE(destination.size(), 1020u);
  WriteFile(destination, "old");
  const std::string old = Fingerprint(destination);
  RunResult result = Run({"-v", "-b", "src", deep + last});
  EXPECT_EQ(result.err, "");
  const std::string leaf = deep.substr(0, deep.size() - 1);
  std::vector<std::string> names = {std::string(212, 'j')};
  if (c.fits) {
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, destination + " is backed up\nsrc -> " + destination + "\n");
    EXPECT_EQ(ReadFile(destination), "new");
    EXPECT_EQ(Fingerprint(destination + ".bak"), old);
    names.insert(names.end(), {last, last + ".bak"});
  } else {
    EXPECT_EQ(result.status, 1) << destination.size();
    EXPECT_EQ(result.out, "Zelnor: " + destination + ".bak name too long\n");
    EXPECT_EQ(Fingerprint(destination), old);
    EXPECT_FALSE(Exists(destination + ".bak"));
    if (!c.intoDirectory) names.push_back(last);
  }
  EXPECT_EQ(List(leaf), names);
  EXPECT_EQ(List(deep + std::string(212, 'j')),
            c.intoDirectory ? std::vector<std::string>{"src"} : std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, LongBackupTest,
    ::testing::Values(LongBackupCase{"backup of 1023", 215, false, true},   // 1019 + ".bak"
                      LongBackupCase{"backup of 1024", 216, false, false},  // 1020 + ".bak"
                      LongBackupCase{"joined backup of 1024", 212, true, false}),
    rowWhat<LongBackupCase>);

struct VerboseCase {
  std::vector<std::string> args;
  bool destinationExists;
  int status;
  std::string out;
  std::string content;  // the destination's afterwards, or its link text when link is set
  bool link;
};

void PrintTo(const VerboseCase& c, std::ostream* out) { *out << ::testing::PrintToString(c.args); }

class VerboseTest : public ExistingDestinationTest,
                    public ::testing::WithParamInterface<VerboseCase> {};

TEST_P(VerboseTest, ReportsEachStepInOrder) {
  const VerboseCase& c = GetParam();
  WriteFile("f", "new");
  MakeLink("f", "l");
  MakeLink("nowhere", "dangling");
  if (c.destinationExists) WriteFile("dst", "old");
  std::vector<std::string> args = {"-v"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  RunResult result = Run(args);
  EXPECT_EQ(result.status, c.status);
  EXPECT_EQ(result.out, c.out);
  EXPECT_EQ(result.err, c.status == 0 ? "" : reason("dangling", ENOENT));
  EXPECT_EQ(S_ISLNK(Lstat("dst").st_mode), c.link);
  EXPECT_EQ(c.link ? LinkText("dst") : ReadFile("dst"), c.content);
  EXPECT_EQ(Exists("dst.bak"), c.args[0] == "-b");
}

// The same operands onto a missing destination and onto an existing one are told apart.
INSTANTIATE_TEST_SUITE_P(
    Operands, VerboseTest,
    ::testing::Values(
        VerboseCase{{"f", "dst"}, false, 0, "f -> dst\n", "new", false},
        VerboseCase{{"f", "dst"}, true, 0, "dst is removed\nf -> dst\n", "new", false},
        VerboseCase{{"-f", "f", "dst"}, true, 0, "dst is removed\nf -> dst\n", "new", false},
        VerboseCase{{"-b", "f", "dst"}, true, 0, "dst is backed up\nf -> dst\n", "new", false},
        VerboseCase{{"l", "dst"}, true, 0, "dst is removed\nTraverse f\nl -> dst\n", "new", false},
        VerboseCase{{"dangling", "dst"},
                    true,
                    1,
                    "Traverse nowhere\nZelnor: cannot open dangling\n",
                    "old",
                    false},
        VerboseCase{
            {"-d", "l", "dst"}, true, 0, "dst is removed\nSymlink dst -> f created\n", "f", true}),
    [](const ::testing::TestParamInfo<VerboseCase>& info) {
      return argsName(info.param.args) + (info.param.destinationExists ? "_Existing" : "_Missing");
    });

struct LinkDestinationCase {
  std::vector<std::string> args;
  std::string destination;
  std::string out;
  std::string backupText;  // the link the backup holds, when one is made
};

void PrintTo(const LinkDestinationCase& c, std::ostream* out) {
  *out << ::testing::PrintToString(c.args);
}

class LinkDestinationTest : public ExistingDestinationTest,
                            public ::testing::WithParamInterface<LinkDestinationCase> {
 protected:
  // Links at the destinations, and what they lead to outside them: a file and a tree.
  void MakeLinks() {
    WriteFile("f", "new");
    MakeLink("nowhere", "dl");
    WriteFile("target", "target file");
    MakeDir("tdir");
    WriteFile("tdir/inner", "target tree");
    MakeDir("d");
    MakeLink("../tdir", "d/f");
    MakeLink("target", "tolink");
    MakeLink("target", "tolink-b");
    MakeLink("missing", "dangling");
    MakeLink("missing", "dangling-b");
    MakeLink("missing", "dangling-u");
    MakeLink("missing", "dangling-d");
  }
  // Nothing a destination link leads to was touched or made.
  void ExpectOutsideUntouched(const std::string& outside) {
    EXPECT_EQ(Describe("target") + Describe("tdir"), outside);
    EXPECT_FALSE(Exists("missing"));
    EXPECT_FALSE(Exists("nowhere"));
  }
};

// Only a real directory is removed as a tree: a link at the destination is replaced itself,
// whatever it leads to, and a link that leads nowhere is replaced like any other node.
TEST_P(LinkDestinationTest, ReplacesADestinationLinkItself) {
  const LinkDestinationCase& c = GetParam();
  MakeLinks();
  const std::string outside = Describe("target") + Describe("tdir");
  std::vector<std::string> args = {"-v"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  RunResult result = Run(args);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, c.out);
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(S_ISREG(Lstat(c.destination).st_mode));
  EXPECT_EQ(ReadFile(c.destination), "new");
  EXPECT_EQ(Exists(c.destination + ".bak"), !c.backupText.empty());
  EXPECT_EQ(LinkText(c.destination + ".bak"), c.backupText);
  ExpectOutsideUntouched(outside);
}

INSTANTIATE_TEST_SUITE_P(
    Links, LinkDestinationTest,
    ::testing::Values(
        LinkDestinationCase{{"f", "tolink"}, "tolink", "tolink is removed\nf -> tolink\n", ""},
        LinkDestinationCase{{"-b", "f", "tolink-b"},
                            "tolink-b",
                            "tolink-b is backed up\nf -> tolink-b\n",
                            "target"},
        LinkDestinationCase{{"f", "d"}, "d/f", "d/f is removed\nf -> d/f\n", ""},
        LinkDestinationCase{
            {"f", "dangling"}, "dangling", "dangling is removed\nf -> dangling\n", ""},
        LinkDestinationCase{{"-b", "f", "dangling-b"},
                            "dangling-b",
                            "dangling-b is backed up\nf -> dangling-b\n",
                            "missing"},
        LinkDestinationCase{{"-u", "f", "dangling-u"},
                            "dangling-u",
                            "dangling-u is removed\nf -> dangling-u\n",
                            ""}),
    [](const ::testing::TestParamInfo<LinkDestinationCase>& info) {
      return argsName(info.param.args);
    });

// A second run that recreates a link over the one the first run made replaces it again.
TEST_F(LinkDestinationTest, RecreatesALinkOverTheLinkARunMade) {
  MakeLinks();
  const std::string outside = Describe("target") + Describe("tdir");
  for (int run = 0; run < 2; ++run) {
    RunResult result = Run({"-v", "-d", "dl", "dangling-d"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "dangling-d is removed\nSymlink dangling-d -> nowhere created\n");
    EXPECT_EQ(LinkText("dangling-d"), "nowhere");
  }
  ExpectOutsideUntouched(outside);
}

TEST_F(ExistingDestinationTest, ReplacesATreeWithoutFollowingItsLinks) {
  WriteFile("f", "new");
  WriteFile("outside", "outside file");
  MakeDir("odir");
  WriteFile("odir/kept", "outside tree");
  MakeDir("d");
  MakeDir("d/f");
  WriteFile("d/f/top", "1");
  MakeDir("d/f/sub");
  MakeDir("d/f/sub/empty");
  WriteFile("d/f/sub/deep", "2", 0400);
  MakeLink(Path("outside"), "d/f/sub/tofile");
  MakeLink("../../../odir", "d/f/sub/todir");
  MakeLink("nowhere", "d/f/dangling");
  const std::string outside = Describe("outside") + Describe("odir");
  RunResult result = Run({"-v", "f", "d"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "d/f is removed\nf -> d/f\n");
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(S_ISREG(Lstat("d/f").st_mode));
  EXPECT_EQ(ReadFile("d/f"), "new");
  EXPECT_EQ(List("d"), std::vector<std::string>{"f"});
  EXPECT_EQ(Describe("outside") + Describe("odir"), outside);
}

TEST_F(ExistingDestinationTest, LeavesAFileSystemMountedInsideTheTree) {
  WriteFile("f", "new");
  MakeDir("dst");
  MakeDir("dst/f");
  MakeDir("dst/f/mnt");
  const std::string mountPoint = Path("dst/f/mnt");
  if (mount("zelnor-test", mountPoint.c_str(), "tmpfs", 0, "size=1m") != 0) {
    if (errno == EPERM) GTEST_SKIP() << "mounting needs privileges this run does not have";
    FAIL() << "mount: " << std::strerror(errno);
  }
  struct Unmount {
    std::string path;
    bool mounted = true;
    ~Unmount() {
      if (mounted) (void)umount2(path.c_str(), MNT_DETACH);  // a failed test leaves no mount
    }
  } unmount{mountPoint};
  WriteFile("dst/f/mnt/kept", "mounted");
  MakeDir("dst/f/mnt/sub");
  WriteFile("dst/f/mnt/sub/deep", "mounted too");
  const std::string mounted = Describe("dst/f/mnt");
  RunResult result = Run({"-v", "f", "dst"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "Zelnor: dst/f cannot be removed\n");
  EXPECT_EQ(result.err, reason("dst/f", EXDEV));
  EXPECT_TRUE(S_ISDIR(Lstat("dst/f").st_mode));
  EXPECT_EQ(Describe("dst/f/mnt"), mounted);
  EXPECT_NE(Lstat("dst/f/mnt").st_dev, Lstat("dst").st_dev);
  EXPECT_EQ(umount2(mountPoint.c_str(), 0), 0) << std::strerror(errno);
  unmount.mounted = false;
}

struct FailureCase {
  const char* what;
  std::vector<std::string> args;  // run inside the case's directory, which holds dst
  bool asNobody;
  rlim_t fileSizeLimit;
  bool olderBackup;
  std::string out;
  const char* failed;  // the path the reason on standard error names
  int error;           // and its error
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.what; }

class FailedCopyTest : public ExistingDestinationTest,
                       public ::testing::WithParamInterface<FailureCase> {};

// A copy that fails leaves the old destination and any old backup as they were, and nothing
// of its own.
TEST_P(FailedCopyTest, KeepsTheOldDestinationWhenTheCopyFails) {
  REQUIRE_ROOT("runs the copier as another user");
  const FailureCase& c = GetParam();
  WriteFile("big", std::string(5000, 'b'));
  WriteFile("secret", "secret", 0600);
  MakeLink("nowhere", "dangling");
  const std::string dir = "case";
  MakeOpenDir(dir);
  WriteFile(dir + "/dst", "old copy\n");
  Chown(dir + "/dst", kNobody, kNogroup);
  SetTimes(dir + "/dst", at(1000, 5), at(1000, 5));
  std::vector<std::string> names = {"dst"};
  if (c.olderBackup) {
    WriteFile(dir + "/dst.bak", "older backup\n");
    names.push_back("dst.bak");
  }
  const std::string old = Fingerprint(dir + "/dst");
  const std::string backup = c.olderBackup ? Fingerprint(dir + "/dst.bak") : "";
  std::vector<std::string> args = {"-v"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  RunOptions options = {.cwd = Path(dir), .fileSizeLimit = c.fileSizeLimit};
  if (c.asNobody) options.uid = kNobody;
  RunResult result = Run(args, options);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, c.out);
  EXPECT_EQ(result.err, reason(c.failed, c.error));
  EXPECT_EQ(Fingerprint(dir + "/dst"), old);
  if (c.olderBackup) {
    EXPECT_EQ(Fingerprint(dir + "/dst.bak"), backup);
  }
  EXPECT_EQ(List(dir), names);  // no backup made, no temporary left
}

const char* const kWriteFailed = "Zelnor: dst write error\n";
const char* const kSecretRefused = "Zelnor: cannot open ../secret\n";
const char* const kDanglingRefused = "Traverse nowhere\nZelnor: cannot open ../dangling\n";

INSTANTIATE_TEST_SUITE_P(
    Failures, FailedCopyTest,
    ::testing::Values(
        FailureCase{
            "write error", {"../big", "dst"}, false, 1000, false, kWriteFailed, "dst", EFBIG},
        FailureCase{"write error, -b",
                    {"-b", "../big", "dst"},
                    false,
                    1000,
                    false,
                    kWriteFailed,
                    "dst",
                    EFBIG},
        FailureCase{"write error, -b, older backup",
                    {"-b", "../big", "dst"},
                    false,
                    1000,
                    true,
                    kWriteFailed,
                    "dst",
                    EFBIG},
        FailureCase{"unreadable",
                    {"../secret", "dst"},
                    true,
                    RLIM_INFINITY,
                    false,
                    kSecretRefused,
                    "../secret",
                    EACCES},
        FailureCase{"unreadable, -b",
                    {"-b", "../secret", "dst"},
                    true,
                    RLIM_INFINITY,
                    false,
                    kSecretRefused,
                    "../secret",
                    EACCES},
        FailureCase{"unreadable, -b, older backup",
                    {"-b", "../secret", "dst"},
                    true,
                    RLIM_INFINITY,
                    true,
                    kSecretRefused,
                    "../secret",
                    EACCES},
        FailureCase{"dangling",
                    {"../dangling", "dst"},
                    false,
                    RLIM_INFINITY,
                    false,
                    kDanglingRefused,
                    "../dangling",
                    ENOENT},
        FailureCase{"dangling, -b",
                    {"-b", "../dangling", "dst"},
                    false,
                    RLIM_INFINITY,
                    false,
                    kDanglingRefused,
                    "../dangling",
                    ENOENT},
        FailureCase{"dangling, -b, older backup",
                    {"-b", "../dangling", "dst"},
                    false,
                    RLIM_INFINITY,
                    true,
                    kDanglingRefused,
                    "../dangling",
                    ENOENT}),
    rowWhat<FailureCase>);

TEST_F(ExistingDestinationTest, KeepsTheOldDestinationWhenItsBackupCannotBeMade) {
  WriteFile("src", "new");
  WriteFile("dst", "old");
  MakeDir("dst.bak");
  WriteFile("dst.bak/kept", "a directory in the backup's place");
  const std::string before = Describe(".");
  const std::string old = Fingerprint("dst");
  RunResult result = Run({"-v", "-b", "src", "dst"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "Zelnor: renaming from dst to dst.bak failed\n");
  EXPECT_EQ(result.err, reason("dst", EISDIR));
  EXPECT_EQ(Fingerprint("dst"), old);
  EXPECT_EQ(Describe("."), before);
}

// Copies whose source stands where the old order would have made room before reading it: the
// old destination's backup as the source under -b,
TEST_F(ExistingDestinationTest, CopiesTheBackupOfTheOldDestinationOverIt) {
  MakeDir("b");
  WriteFile("b/a.bak", "old backup");
  WriteFile("b/a", "old a");
  RunResult result = Run({"-v", "-b", "a.bak", "a"}, {.cwd = Path("b")});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "a is backed up\na.bak -> a\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(ReadFile("b/a"), "old backup");
  EXPECT_EQ(ReadFile("b/a.bak"), "old a");
  EXPECT_EQ(List("b"), (std::vector<std::string>{"a", "a.bak"}));
}

// and a file inside the directory that its copy replaces.
TEST_F(ExistingDestinationTest, CopiesAFileOverTheDirectoryThatHoldsIt) {
  MakeDir("x");
  MakeDir("x/x");
  WriteFile("x/x/x", "inner");
  RunResult result = Run({"-v", "x/x", "."}, {.cwd = Path("x")});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "./x is removed\nx/x -> ./x\n");
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(S_ISREG(Lstat("x/x").st_mode));
  EXPECT_EQ(ReadFile("x/x"), "inner");
  EXPECT_EQ(List("x"), std::vector<std::string>{"x"});
}

}  // namespace
}  // namespace zelnor::test
