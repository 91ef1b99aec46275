// An existing destination: refused when it is the source itself, skipped under -u when it is not
// older, moved to its ".bak" name under -b, otherwise replaced (a real directory with its tree, a
// link as a link), and kept exactly as it was whenever the new copy fails.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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

TEST_F(ExistingDestinationTest, RefusesToCopyAFileOntoItself) {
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
  const SameFileCase cases[] = {
      {{"f", "f"}, "f"},                // directly
      {{"f", "."}, "f"},                // through a directory operand
      {{"d/g", "d"}, "d/g"},            // the directory that holds it
      {{"f", "h"}, "f"},                // a hard link
      {{"f", "d"}, "f"},                // a hard link, joined inside a directory
      {{"l", "l"}, "l"},                // a link source onto the link itself
      {{"-d", "l", "l"}, "l"},          // the same, recreating links
      {{"l", "."}, "l"},                // the link itself, joined
      {{"l", "f"}, "l"},                // followed: the file it leads to
      {{"l", "h"}, "l"},                // followed: a hard link of that file
      {{"-d", "l", "f"}, "l"},          // recreated over the file it leads to
      {{"-d", "chain", "f"}, "chain"},  // through a chain of links
      {{"-d", "-b", "l", "f"}, "l"},
      {{"-d", "-u", "chain", "h"}, "chain"},
      {{"dangling", "dangling"}, "dangling"},  // a link leading nowhere, onto itself
      {{"-d", "dangling", "dangling"}, "dangling"},
      {{"p", "p"}, "p"},        // a FIFO, before it is passed over
      {{"-b", "f", "f"}, "f"},  // no backup is made of it
      {{"-b", "l", "f"}, "l"},
      {{"-u", "f", "f"}, "f"},  // refused before -u could skip it
  };
  const std::string before = Describe(".");
  const std::string file = Fingerprint("f");
  for (const SameFileCase& c : cases) {
    std::vector<std::string> args = {"-v"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult result = Run(args);
    EXPECT_EQ(result.status, 1) << ::testing::PrintToString(c.args);
    EXPECT_EQ(result.out, "Zelnor: cannot copy " + c.source + " to itself\n")
        << ::testing::PrintToString(c.args);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(Describe("."), before) << ::testing::PrintToString(c.args);
    EXPECT_EQ(Fingerprint("f"), file) << ::testing::PrintToString(c.args);
  }
}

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

// The same-file and update tests come before directories and special files are turned away,
// and what is turned away never touches the destination.
TEST_F(ExistingDestinationTest, TurnsAwayDirectoriesAndSpecialFilesAfterTheTests) {
  MakeDir("dir");
  WriteFile("dir/inside", "source tree");
  MakeDir("dst");
  MakeDir("dst/dir");
  WriteFile("dst/dir/kept", "old tree");
  ASSERT_EQ(mkfifo(Path("p").c_str(), 0644), 0);
  WriteFile("file", "old");
  SetTimes("dir", at(1000), at(1000));
  SetTimes("dst/dir", at(2000), at(2000));
  const StageCase cases[] = {
      {{"-u", "dir", "dst"}, 0, "dir is not newer,\n so dst/dir is not replaced\n"},
      {{"-u", "-b", "dir", "dst"}, 0, "dir is not newer,\n so dst/dir is not replaced\n"},
      {{"dir", "dst"}, 1, "Zelnor: dir: omitting directory\n"},
      {{"-b", "dir", "dst"}, 1, "Zelnor: dir: omitting directory\n"},
      {{"p", "file"}, 0, ""},
      {{"-b", "p", "file"}, 0, ""},
  };
  const std::string before = Describe(".");
  for (const StageCase& c : cases) {
    std::vector<std::string> args = {"-v"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult result = Run(args);
    EXPECT_EQ(result.status, c.status) << ::testing::PrintToString(c.args);
    EXPECT_EQ(result.out, c.out) << ::testing::PrintToString(c.args);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(Describe("."), before) << ::testing::PrintToString(c.args);
  }
}

struct UpdateCase {
  const char* what;
  std::vector<std::string> flags;
  bool destinationExists;
  struct timespec source, destination;
  bool copied;
};

TEST_F(ExistingDestinationTest, UpdatesOnlyADestinationOlderThanItsSource) {
  const UpdateCase cases[] = {
      {"newer", {}, true, at(2000), at(1000), true},
      {"equal", {}, true, at(1000, 5), at(1000, 5), false},
      {"equal whole seconds", {}, true, at(1000), at(1000), false},
      {"older", {}, true, at(1000), at(2000), false},
      {"missing destination", {}, false, at(1000), at(0), true},
      {"newer within the second", {}, true, at(1000, 600), at(1000, 500), true},
      {"older within the second", {}, true, at(1000, 400), at(1000, 500), false},
      {"whole-second destination, same second", {}, true, at(1000, 999999999), at(1000), false},
      {"whole-second destination, next second", {}, true, at(1001, 1), at(1000), true},
      {"newer with -b", {"-b"}, true, at(2000), at(1000), true},
      {"not newer with -b", {"-b"}, true, at(1000), at(2000), false},
  };
  int n = 0;
  for (const UpdateCase& c : cases) {
    const std::string dir = "case" + std::to_string(n++);
    MakeDir(dir);
    WriteFile(dir + "/src", "new");
    SetTimes(dir + "/src", c.source, c.source);
    if (c.destinationExists) {
      WriteFile(dir + "/dst", "old");
      SetTimes(dir + "/dst", c.destination, c.destination);
      ASSERT_EQ(Lstat(dir + "/dst").st_mtim.tv_nsec, c.destination.tv_nsec)
          << "the file system keeps no fraction of a second";
    }
    bool backup = !c.flags.empty();
    std::vector<std::string> args = {"-v", "-u"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    args.insert(args.end(), {"src", "dst"});
    RunResult result = Run(args, {.cwd = Path(dir)});
    std::string out = "src is not newer,\n so dst is not replaced\n";
    if (c.copied) {
      out = !c.destinationExists ? "" : backup ? "dst is backed up\n" : "dst is removed\n";
      out += "src -> dst\n";
    }
    EXPECT_EQ(result.status, 0) << c.what;
    EXPECT_EQ(result.out, out) << c.what;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(ReadFile(dir + "/dst"), c.copied ? "new" : "old") << c.what;
    std::vector<std::string> names = {"dst", "src"};
    if (backup && c.copied) names = {"dst", "dst.bak", "src"};
    EXPECT_EQ(List(dir), names) << c.what;
    if (backup && c.copied) {
      EXPECT_EQ(ReadFile(dir + "/dst.bak"), "old") << c.what;
    }
  }
}

// A destination time that falls on 100 ns or 10 ms is the source's cut to that step only where
// the file system keeps no finer time, as its own change time shows: here (nanoseconds) a source
// newer by less than the step is newer still.
TEST_F(ExistingDestinationTest, UpdatesADestinationWhoseFileSystemKeepsFinerTimesThanItsOwn) {
  const struct timespec kCases[][2] = {
      {{1000, 123456789}, {1000, 123456700}},
      {{1000, 125000000}, {1000, 120000000}},
  };
  for (const auto& [source, destination] : kCases) {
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
}

struct FollowedUpdateCase {
  const char* what;
  std::vector<std::string> flags;
  time_t linkTime, fileTime;  // the destination's is 2000
  std::string out;
};

// A followed link is judged by the file it leads to, whose data is copied; a link recreated
// under -d by its own time.
TEST_F(ExistingDestinationTest, UpdatesAFollowedLinkByTheTimeOfItsFile) {
  const FollowedUpdateCase cases[] = {
      {"file edited after the copy", {}, 1000, 3000, "dst is removed\nTraverse f\nl -> dst\n"},
      {"file older, link newer", {}, 3000, 1000, "l is not newer,\n so dst is not replaced\n"},
      {"-d, link older", {"-d"}, 1000, 3000, "l is not newer,\n so dst is not replaced\n"},
      {"-d, link newer", {"-d"}, 3000, 1000, "dst is removed\nSymlink dst -> f created\n"},
  };
  int n = 0;
  for (const FollowedUpdateCase& c : cases) {
    const std::string dir = "case" + std::to_string(n++);
    MakeDir(dir);
    WriteFile(dir + "/f", "edited");
    MakeLink("f", dir + "/l");
    WriteFile(dir + "/dst", "old");
    SetTimes(dir + "/f", at(c.fileTime), at(c.fileTime));
    SetTimes(dir + "/l", at(c.linkTime), at(c.linkTime));
    SetTimes(dir + "/dst", at(2000), at(2000));
    std::vector<std::string> args = {"-v", "-u"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    args.insert(args.end(), {"l", "dst"});
    RunResult result = Run(args, {.cwd = Path(dir)});
    EXPECT_EQ(result.status, 0) << c.what;
    EXPECT_EQ(result.out, c.out) << c.what;
    EXPECT_EQ(result.err, "");
    bool skipped = c.out.find("not newer") != std::string::npos;
    bool recreated = c.flags.size() == 1 && !skipped;
    EXPECT_EQ(S_ISLNK(Lstat(dir + "/dst").st_mode), recreated) << c.what;
    if (!recreated) {
      EXPECT_EQ(ReadFile(dir + "/dst"), skipped ? "old" : "edited") << c.what;
    }
    EXPECT_EQ(ReadFile(dir + "/f"), "edited");
  }
}

struct LinkUpdateCase {
  const char* what;
  time_t linkTime;      // of the source link; the destination link's own is 2000
  const char* leadsTo;  // what the destination link leads to
  bool remade;
};

// Under -d a link is a node of its own: a destination link is judged by its own time, never by
// what it leads to, so that an up-to-date link, one leading nowhere too, is not made again.
TEST_F(ExistingDestinationTest, UpdatesALinkUnderDByTheLinksOwnTime) {
  const LinkUpdateCase cases[] = {
      {"older, leading to a newer file", 1000, "new", false},
      {"older, leading nowhere", 1000, "nowhere", false},
      {"as old, leading nowhere", 2000, "nowhere", false},
      {"newer, leading to a newer file", 3000, "new", true},
      {"newer, leading nowhere", 3000, "nowhere", true},
  };
  int n = 0;
  for (const LinkUpdateCase& c : cases) {
    const std::string dir = "case" + std::to_string(n++);
    MakeDir(dir);
    WriteFile(dir + "/new", "new");
    SetTimes(dir + "/new", at(5000), at(5000));
    MakeLink("new", dir + "/l");
    SetTimes(dir + "/l", at(c.linkTime), at(c.linkTime));
    MakeLink(c.leadsTo, dir + "/dst");
    SetTimes(dir + "/dst", at(2000), at(2000));
    ino_t before = Lstat(dir + "/dst").st_ino;
    RunResult result = Run({"-d", "-u", "-v", "l", "dst"}, {.cwd = Path(dir)});
    EXPECT_EQ(result.status, 0) << c.what;
    EXPECT_EQ(result.out, c.remade ? "dst is removed\nSymlink dst -> new created\n"
                                   : "l is not newer,\n so dst is not replaced\n")
        << c.what;
    EXPECT_EQ(LinkText(dir + "/dst"), c.remade ? "new" : c.leadsTo) << c.what;
    EXPECT_EQ(Lstat(dir + "/dst").st_ino == before, !c.remade) << c.what;
  }
}

struct BackupCase {
  const char* what;
  std::string operand;      // the destination operand
  std::string destination;  // the name the copy gets
  bool olderBackup;         // a backup of that name exists already
};

TEST_F(ExistingDestinationTest, BacksUpTheOldDestination) {
  const BackupCase cases[] = {
      {"in place", "dst", "dst", false},
      {"inside a directory operand", "dir", "dir/src", false},
      {"an older backup replaced", "dst", "dst", true},
      {"an older backup replaced inside a directory", "dir", "dir/src", true},
  };
  int n = 0;
  for (const BackupCase& c : cases) {
    const std::string dir = "case" + std::to_string(n++);
    MakeDir(dir);
    MakeDir(dir + "/dir");
    WriteFile(dir + "/src", "new");
    WriteFile(dir + "/" + c.destination, "old");
    if (c.olderBackup) WriteFile(dir + "/" + c.destination + ".bak", "oldest");
    const std::string old = Fingerprint(dir + "/" + c.destination);
    RunResult result = Run({"-v", "-b", "src", c.operand}, {.cwd = Path(dir)});
    EXPECT_EQ(result.status, 0) << c.what;
    EXPECT_EQ(result.out, c.destination + " is backed up\nsrc -> " + c.destination + "\n")
        << c.what;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(ReadFile(dir + "/" + c.destination), "new") << c.what;
    EXPECT_EQ(Fingerprint(dir + "/" + c.destination + ".bak"), old) << c.what;
    EXPECT_EQ(ReadFile(dir + "/src"), "new");
  }
  EXPECT_EQ(List("case1/dir"), (std::vector<std::string>{"src", "src.bak"}));
}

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
  std::string operand;
  std::string destination;  // the joined name
  bool fits;
};

TEST_F(ExistingDestinationTest, RefusesABackupNameOverThePathLimit) {
  // Four directories of 200 characters and their slashes: 804 characters.
  std::string deep;
  for (int i = 0; i < 4; ++i) {
    deep += std::string(200, static_cast<char>('a' + i));
    MakeDir(deep);
    deep += "/";
  }
  WriteFile("src", "new");
  MakeDir(deep + std::string(212, 'j'));
  const LongBackupCase cases[] = {
      {deep + std::string(215, 'x'), deep + std::string(215, 'x'), true},   // 1019 + ".bak"
      {deep + std::string(216, 'y'), deep + std::string(216, 'y'), false},  // 1020 + ".bak"
      {deep + std::string(212, 'j'), deep + std::string(212, 'j') + "/src", false},
  };
  for (const LongBackupCase& c : cases) {
    ASSERT_LE(c.destination.size(), 1020u);
    WriteFile(c.destination, "old");
    const std::string old = Fingerprint(c.destination);
    RunResult result = Run({"-v", "-b", "src", c.operand});
    EXPECT_EQ(result.err, "");
    if (c.fits) {
      EXPECT_EQ(result.status, 0);
      EXPECT_EQ(result.out, c.destination + " is backed up\nsrc -> " + c.destination + "\n");
      EXPECT_EQ(ReadFile(c.destination), "new");
      EXPECT_EQ(Fingerprint(c.destination + ".bak"), old);
      continue;
    }
    EXPECT_EQ(result.status, 1) << c.destination.size();
    EXPECT_EQ(result.out, "Zelnor: " + c.destination + ".bak name too long\n");
    EXPECT_EQ(Fingerprint(c.destination), old);
    EXPECT_FALSE(Exists(c.destination + ".bak"));
  }
  const std::string leaf = deep.substr(0, deep.size() - 1);
  EXPECT_EQ(List(leaf),
            (std::vector<std::string>{std::string(212, 'j'), std::string(215, 'x'),
                                      std::string(215, 'x') + ".bak", std::string(216, 'y')}));
  EXPECT_EQ(List(deep + std::string(212, 'j')), std::vector<std::string>{"src"});
}

struct VerboseCase {
  std::vector<std::string> args;
  bool destinationExists;
  int status;
  std::string out;
  std::string content;  // the destination's afterwards, or its link text when link is set
  bool link;
};

TEST_F(ExistingDestinationTest, ReportsEachStepInOrder) {
  const VerboseCase cases[] = {
      {{"f", "dst"}, false, 0, "f -> dst\n", "new", false},
      {{"f", "dst"}, true, 0, "dst is removed\nf -> dst\n", "new", false},
      {{"-f", "f", "dst"}, true, 0, "dst is removed\nf -> dst\n", "new", false},
      {{"-b", "f", "dst"}, true, 0, "dst is backed up\nf -> dst\n", "new", false},
      {{"l", "dst"}, true, 0, "dst is removed\nTraverse f\nl -> dst\n", "new", false},
      {{"dangling", "dst"},
       true,
       1,
       "Traverse nowhere\nZelnor: cannot open dangling\n",
       "old",
       false},
      {{"-d", "l", "dst"}, true, 0, "dst is removed\nSymlink dst -> f created\n", "f", true},
  };
  int n = 0;
  for (const VerboseCase& c : cases) {
    const std::string dir = "case" + std::to_string(n++);
    MakeDir(dir);
    WriteFile(dir + "/f", "new");
    MakeLink("f", dir + "/l");
    MakeLink("nowhere", dir + "/dangling");
    if (c.destinationExists) WriteFile(dir + "/dst", "old");
    std::vector<std::string> args = {"-v"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult result = Run(args, {.cwd = Path(dir)});
    const std::string what = ::testing::PrintToString(c.args);
    EXPECT_EQ(result.status, c.status) << what;
    EXPECT_EQ(result.out, c.out) << what;
    EXPECT_EQ(result.err, c.status == 0 ? "" : reason("dangling", ENOENT));
    EXPECT_EQ(S_ISLNK(Lstat(dir + "/dst").st_mode), c.link) << what;
    EXPECT_EQ(c.link ? LinkText(dir + "/dst") : ReadFile(dir + "/dst"), c.content) << what;
    EXPECT_EQ(Exists(dir + "/dst.bak"), c.args[0] == "-b") << what;
  }
}

struct LinkDestinationCase {
  std::vector<std::string> args;
  std::string destination;
  std::string out;
  std::string backupText;  // the link the backup holds, when one is made
};

// Only a real directory is removed as a tree: a link at the destination is replaced itself,
// whatever it leads to, and a link that leads nowhere is replaced like any other node.
TEST_F(ExistingDestinationTest, ReplacesADestinationLinkItself) {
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
  const std::string outside = Describe("target") + Describe("tdir");
  const LinkDestinationCase cases[] = {
      {{"f", "tolink"}, "tolink", "tolink is removed\nf -> tolink\n", ""},
      {{"-b", "f", "tolink-b"}, "tolink-b", "tolink-b is backed up\nf -> tolink-b\n", "target"},
      {{"f", "d"}, "d/f", "d/f is removed\nf -> d/f\n", ""},
      {{"f", "dangling"}, "dangling", "dangling is removed\nf -> dangling\n", ""},
      {{"-b", "f", "dangling-b"},
       "dangling-b",
       "dangling-b is backed up\nf -> dangling-b\n",
       "missing"},
      {{"-u", "f", "dangling-u"}, "dangling-u", "dangling-u is removed\nf -> dangling-u\n", ""},
  };
  for (const LinkDestinationCase& c : cases) {
    std::vector<std::string> args = {"-v"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult result = Run(args);
    const std::string what = ::testing::PrintToString(c.args);
    EXPECT_EQ(result.status, 0) << what;
    EXPECT_EQ(result.out, c.out) << what;
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(S_ISREG(Lstat(c.destination).st_mode)) << what;
    EXPECT_EQ(ReadFile(c.destination), "new") << what;
    EXPECT_EQ(Exists(c.destination + ".bak"), !c.backupText.empty()) << what;
    EXPECT_EQ(LinkText(c.destination + ".bak"), c.backupText) << what;
  }
  // A second run that recreates a link over the one the first run made.
  for (int run = 0; run < 2; ++run) {
    RunResult result = Run({"-v", "-d", "dl", "dangling-d"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "dangling-d is removed\nSymlink dangling-d -> nowhere created\n");
    EXPECT_EQ(LinkText("dangling-d"), "nowhere");
  }
  EXPECT_EQ(Describe("target") + Describe("tdir"), outside);
  EXPECT_FALSE(Exists("missing"));
  EXPECT_FALSE(Exists("nowhere"));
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
  std::string err;  // the reason given on standard error
};

// A copy that fails leaves the old destination and any old backup as they were, and nothing
// of its own.
TEST_F(ExistingDestinationTest, KeepsTheOldDestinationWhenTheCopyFails) {
  REQUIRE_ROOT("runs the copier as another user");
  WriteFile("big", std::string(5000, 'b'));
  WriteFile("secret", "secret", 0600);
  MakeLink("nowhere", "dangling");
  const char* const kWrite = "Zelnor: dst write error\n";
  const char* const kSecret = "Zelnor: cannot open ../secret\n";
  const char* const kDangling = "Traverse nowhere\nZelnor: cannot open ../dangling\n";
  const std::string tooLarge = reason("dst", EFBIG), refused = reason("../secret", EACCES),
                    nowhere = reason("../dangling", ENOENT);
  const FailureCase cases[] = {
      {"write error", {"../big", "dst"}, false, 1000, false, kWrite, tooLarge},
      {"write error, -b", {"-b", "../big", "dst"}, false, 1000, false, kWrite, tooLarge},
      {"write error, -b, older backup",
       {"-b", "../big", "dst"},
       false,
       1000,
       true,
       kWrite,
       tooLarge},
      {"unreadable", {"../secret", "dst"}, true, RLIM_INFINITY, false, kSecret, refused},
      {"unreadable, -b", {"-b", "../secret", "dst"}, true, RLIM_INFINITY, false, kSecret, refused},
      {"unreadable, -b, older backup",
       {"-b", "../secret", "dst"},
       true,
       RLIM_INFINITY,
       true,
       kSecret,
       refused},
      {"dangling", {"../dangling", "dst"}, false, RLIM_INFINITY, false, kDangling, nowhere},
      {"dangling, -b",
       {"-b", "../dangling", "dst"},
       false,
       RLIM_INFINITY,
       false,
       kDangling,
       nowhere},
      {"dangling, -b, older backup",
       {"-b", "../dangling", "dst"},
       false,
       RLIM_INFINITY,
       true,
       kDangling,
       nowhere},
  };
  int n = 0;
  for (const FailureCase& c : cases) {
    const std::string dir = "case" + std::to_string(n++);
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
    EXPECT_EQ(result.status, 1) << c.what;
    EXPECT_EQ(result.out, c.out) << c.what;
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(Fingerprint(dir + "/dst"), old) << c.what;
    if (c.olderBackup) {
      EXPECT_EQ(Fingerprint(dir + "/dst.bak"), backup) << c.what;
    }
    EXPECT_EQ(List(dir), names) << c.what;  // no backup made, no temporary left
  }
}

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

// Copies whose source stands where the old order would have made room before reading it.
TEST_F(ExistingDestinationTest, CopiesASourceThatTheOldDestinationHolds) {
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

  MakeDir("x");
  MakeDir("x/x");
  WriteFile("x/x/x", "inner");
  result = Run({"-v", "x/x", "."}, {.cwd = Path("x")});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "./x is removed\nx/x -> ./x\n");
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(S_ISREG(Lstat("x/x").st_mode));
  EXPECT_EQ(ReadFile("x/x"), "inner");
  EXPECT_EQ(List("x"), std::vector<std::string>{"x"});
}

}  // namespace
}  // namespace zelnor::test
