// Directory trees under -r and -a: made, merged, refused, and reported entry by entry in the
// order the walk meets them. Every case runs twice, pinned to one CPU and on all of them, and
// must print, return and leave exactly the same.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "TestSupport.h"

namespace zelnor::test {
namespace {

// The process umask for one test; the copier inherits it.
class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t mask) : old_(umask(mask)) {}
  ~UmaskGuard() { umask(old_); }

 private:
  mode_t old_;
};

using XattrMap = std::map<std::string, std::string>;

// One node of a tree as a copy must reproduce it.
struct Node {
  mode_t mode = 0;  // type and permission bits
  uid_t uid = 0;
  gid_t gid = 0;
  std::string data;  // a file's bytes (or their size and hash when long), a link's text
  XattrMap xattrs;
  struct timespec atime = {};
  struct timespec mtime = {};

  bool operator==(const Node& other) const {
    return mode == other.mode && uid == other.uid && gid == other.gid && data == other.data &&
           xattrs == other.xattrs && atime.tv_sec == other.atime.tv_sec &&
           atime.tv_nsec == other.atime.tv_nsec && mtime.tv_sec == other.mtime.tv_sec &&
           mtime.tv_nsec == other.mtime.tv_nsec;
  }
};

std::ostream& operator<<(std::ostream& out, const Node& node) {
  out << std::oct << node.mode << std::dec << " " << node.uid << ":" << node.gid << " ["
      << node.data << "]";
  for (const auto& [name, value] : node.xattrs) out << " " << name << "=" << value;
  return out << " atime " << node.atime.tv_sec << "." << node.atime.tv_nsec << " mtime "
             << node.mtime.tv_sec << "." << node.mtime.tv_nsec;
}

using Tree = std::map<std::string, Node>;  // by path below the root ("" is the root)

Tree withoutTimes(Tree tree) {
  for (auto& [path, node] : tree) node.atime = node.mtime = {};
  return tree;
}

std::string timesText(const struct timespec& atime, const struct timespec& mtime) {
  return "atime " + std::to_string(atime.tv_sec) + "." + std::to_string(atime.tv_nsec) + " mtime " +
         std::to_string(mtime.tv_sec) + "." + std::to_string(mtime.tv_nsec);
}

constexpr struct timespec kAccess = {1000000000, 123456789};
constexpr struct timespec kModification = {1200000000, 987654321};
constexpr struct timespec kLater = {1300000000, 5};

std::string join(const std::string& a, const std::string& b) { return a.empty() ? b : a + "/" + b; }

// The helpers of the tree tests; a test's parameter says whether it runs on one CPU.
class TreeFixture : public ZelnorTest {
 protected:
  virtual bool OneCpu() const = 0;

  // Runs zelnor on one CPU or on all, as the test's parameter says.
  RunResult RunTree(const std::vector<std::string>& args, RunOptions options = {}) {
    options.oneCpu = OneCpu();
    return Run(args, options);
  }

  // Inode and change time of every node below root, by path: a node rewritten, replaced or
  // given anything shows.
  std::map<std::string, std::string> Identities(const std::string& root) const {
    std::map<std::string, std::string> nodes;
    std::function<void(const std::string&)> visit = [&](const std::string& path) {
      struct stat st = Lstat(path);
      nodes[path] = "inode " + std::to_string(st.st_ino) + " ctime " +
                    std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
      if (S_ISDIR(st.st_mode))
        for (const std::string& name : List(path)) visit(path + "/" + name);
    };
    visit(root);
    return nodes;
  }

  // Gives every node below root (children first) the modification time kModification and an
  // access time ahead of its change time, which reading it then leaves as it is (relatime).
  void SetSettledTimes(const std::string& root) {
    struct timespec now;
    ASSERT_EQ(clock_gettime(CLOCK_REALTIME, &now), 0);
    const struct timespec ahead = {now.tv_sec + 3600, 0};
    std::function<void(const std::string&)> visit = [&](const std::string& path) {
      if (S_ISDIR(Lstat(path).st_mode))
        for (const std::string& name : List(path)) visit(path + "/" + name);
      SetTimes(path, ahead, kModification);
    };
    visit(root);
  }

  // The -v lines of a run under -u over a copy of source at destination, in walk order: each
  // file and link of touched is replaced, every other one is not newer.
  std::string UpdateLines(const std::string& source, const std::string& destination,
                          const std::set<std::string>& touched) const {
    std::string out;
    for (const std::string& name : WalkOrder(source)) {
      std::string from = source + "/" + name, to = destination + "/" + name;
      if (S_ISDIR(Lstat(from).st_mode)) {
        out += UpdateLines(from, to, touched);
      } else if (touched.contains(from)) {
        out += to + " is removed\n" + from + " -> " + to + "\n";
      } else {
        out += from + " is not newer,\n so " + to + " is not replaced\n";
      }
    }
    return out;
  }

  // The -v lines of a fresh copy of a tree of files and directories.
  std::string CreationLines(const std::string& source, const std::string& destination) const {
    std::string out = "Directory " + destination + " is created\n";
    for (const std::string& name : WalkOrder(source)) {
      std::string from = source + "/" + name, to = destination + "/" + name;
      out += S_ISDIR(Lstat(from).st_mode) ? CreationLines(from, to) : from + " -> " + to + "\n";
    }
    return out;
  }

  // Every node below root. Reading never moves an access time the copy would carry: files and
  // directories are read without updating it, and a link's text (whose reading may update it)
  // is read before its status when this is a source (linksReadFirst) and after it when a copy.
  Tree Snapshot(const std::string& root, bool linksReadFirst) const {
    Tree tree;
    std::function<void(const std::string&)> visit = [&](const std::string& below) {
      std::string path = below.empty() ? root : root + "/" + below;
      std::string text;
      if (linksReadFirst) text = LinkText(path);
      struct stat st = Lstat(path);
      Node node{st.st_mode, st.st_uid, st.st_gid, "", Xattrs(path), st.st_atim, st.st_mtim};
      if (S_ISLNK(st.st_mode)) node.data = linksReadFirst ? text : LinkText(path);
      if (S_ISREG(st.st_mode)) node.data = Content(path);
      tree[below] = node;
      if (S_ISDIR(st.st_mode))
        for (const std::string& name : ListUntouched(path)) visit(join(below, name));
    };
    visit("");
    return tree;
  }

 private:
  int OpenUntouched(const std::string& relative, int flags) const {
    int fd = open(Path(relative).c_str(), flags | O_NOATIME | O_CLOEXEC);
    return fd >= 0 || errno != EPERM ? fd : open(Path(relative).c_str(), flags | O_CLOEXEC);
  }

  std::string Content(const std::string& relative) const {
    std::string data;
    int fd = OpenUntouched(relative, O_RDONLY);
    EXPECT_GE(fd, 0) << relative;
    // On the heap: a snapshot of a deep tree reads its files 300 calls down the stack.
    std::vector<char> buffer(65536);
    ssize_t n;
    while (fd >= 0 && (n = read(fd, buffer.data(), buffer.size())) > 0)
      data.append(buffer.data(), n);
    if (fd >= 0) close(fd);
    if (data.size() <= 64) return data;
    return std::to_string(data.size()) + " bytes, hash " +
           std::to_string(std::hash<std::string>()(data));
  }

  std::vector<std::string> ListUntouched(const std::string& relative) const {
    std::vector<std::string> names;
    int fd = OpenUntouched(relative, O_RDONLY | O_DIRECTORY);
    DIR* dir = fd >= 0 ? fdopendir(fd) : nullptr;
    EXPECT_NE(dir, nullptr) << relative;
    if (!dir) return names;
    while (struct dirent* entry = readdir(dir))
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
        names.push_back(entry->d_name);
    closedir(dir);
    return names;
  }
};

class TreeCopyTest : public TreeFixture, public ::testing::WithParamInterface<bool> {
 protected:
  bool OneCpu() const override { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Workers, TreeCopyTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "OneCpu" : "AllCpus";
                         });

// A row of a table of tree cases, run on one CPU and on all of them.
template <class Row>
class TreeRowTest : public TreeFixture,
                    public ::testing::WithParamInterface<std::tuple<bool, Row>> {
 protected:
  bool OneCpu() const override { return std::get<0>(this->GetParam()); }
  const Row& Case() const { return std::get<1>(this->GetParam()); }
};

// The rows, each on one CPU and on all.
template <class Row, size_t size>
auto onEveryCpuCount(const Row (&rows)[size]) {
  return ::testing::Combine(::testing::Values(true, false), ::testing::ValuesIn(rows));
}

// The name of a row on one CPU or on all, the row's own name given by name.
template <class Row>
std::string treeRowName(const ::testing::TestParamInfo<std::tuple<bool, Row>>& info,
                        const std::string& name) {
  return name + (std::get<0>(info.param) ? "_OneCpu" : "_AllCpus");
}

TEST_P(TreeCopyTest, CreatesTheTreeAndReportsItInWalkOrder) {
  REQUIRE_ROOT("gives files to other users");
  UmaskGuard mask(022);
  MakeDir("src");
  MakeDir("src/sub");
  MakeDir("src/sub/inner", 0750);
  MakeDir("src/empty", 0700);
  MakeDir("dst");
  // Large files among small ones, so that files finishing out of order would show.
  for (int i = 0; i < 40; ++i) {
    std::string name = "src/f" + std::to_string(i);
    WriteFile(name,
              i % 8 == 0 ? std::string(1500000 + i, static_cast<char>('a' + i % 26))
                         : "small " + std::to_string(i),
              i % 3 == 0 ? 0600 : 0644);
    if (i % 5 == 0) SetXattr(name, "user.index", std::to_string(i));
  }
  for (int i = 0; i < 12; ++i) WriteFile("src/sub/g" + std::to_string(i), std::to_string(i));
  for (int i = 0; i < 6; ++i) WriteFile("src/sub/inner/h" + std::to_string(i), "h");
  Chown("src/sub/g3", kNobody, kNogroup);
  RunResult result = RunTree({"-r", "-v", "src", "dst"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, CreationLines("src", "dst/src"));
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(withoutTimes(Snapshot("dst/src", false)), withoutTimes(Snapshot("src", true)));
  EXPECT_EQ(List("dst"), std::vector<std::string>{"src"});
}

TEST_P(TreeCopyTest, MergesIntoAnExistingDirectory) {
  REQUIRE_ROOT("the copies it expects are root's");
  MakeDir("src");
  WriteFile("src/f", "new f");
  MakeDir("src/sub");
  WriteFile("src/sub/g", "new g");
  MakeDir("dst");
  MakeDir("dst/src", 0700);
  WriteFile("dst/src/f", "old f");
  WriteFile("dst/src/other", "other");
  MakeDir("dst/src/sub");
  WriteFile("dst/src/sub/keep", "keep");
  RunResult result = RunTree({"-r", "-v", "src", "dst"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, InWalkOrder("src", {{"f", "dst/src/f is removed\nsrc/f -> dst/src/f\n"},
                                            {"sub", "src/sub/g -> dst/src/sub/g\n"}}));
  EXPECT_EQ(Describe("dst/src"),
            "dst/src 40700 0:0\n"
            "dst/src/f 100644 0:0 data=new f\n"
            "dst/src/other 100644 0:0 data=other\n"
            "dst/src/sub 40755 0:0\n"
            "dst/src/sub/g 100644 0:0 data=new g\n"
            "dst/src/sub/keep 100644 0:0 data=keep\n");
}

struct NewerDirectoryCase {
  std::vector<std::string> args;
  std::string existingLines;  // for the file both trees hold
  std::string tree;
};

void PrintTo(const NewerDirectoryCase& c, std::ostream* out) {
  *out << ::testing::PrintToString(c.args);
}

const NewerDirectoryCase kNewerDirectoryCases[] = {
    {{"-r", "-u", "-v", "src", "dst"},
     "src/both is not newer,\n so dst/src/both is not replaced\n",
     "dst/src 40755 0:0\n"
     "dst/src/both 100644 0:0 data=newer\n"
     "dst/src/keep 100644 0:0 data=keep\n"
     "dst/src/only 100644 0:0 data=only\n"},
    {{"-r", "-b", "-v", "src", "dst"},
     "dst/src/both is backed up\nsrc/both -> dst/src/both\n",
     "dst/src 40755 0:0\n"
     "dst/src/both 100644 0:0 data=both\n"
     "dst/src/both.bak 100644 0:0 data=newer\n"
     "dst/src/keep 100644 0:0 data=keep\n"
     "dst/src/only 100644 0:0 data=only\n"},
};

class NewerDirectoryTest : public TreeRowTest<NewerDirectoryCase> {};

// -u and -b do not apply to the directory itself: a newer one is merged into, never renamed.
TEST_P(NewerDirectoryTest, MergesIntoANewerDirectoryUnderUpdateAndBackup) {
  REQUIRE_ROOT("the copies it expects are root's");
  const NewerDirectoryCase& c = Case();
  MakeDir("src");
  WriteFile("src/both", "both");
  WriteFile("src/only", "only");
  SetTimes("src/both", kAccess, kModification);
  SetTimes("src", kAccess, kModification);
  MakeDir("dst");
  MakeDir("dst/src");
  WriteFile("dst/src/both", "newer");
  WriteFile("dst/src/keep", "keep");
  RunResult result = RunTree(c.args);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, InWalkOrder("src", {{"both", c.existingLines},
                                            {"only", "src/only -> dst/src/only\n"}}));
  EXPECT_EQ(Describe("dst/src"), c.tree);
  EXPECT_EQ(List("dst"), std::vector<std::string>{"src"});
}

INSTANTIATE_TEST_SUITE_P(
    Options, NewerDirectoryTest, onEveryCpuCount(kNewerDirectoryCases),
    [](const ::testing::TestParamInfo<std::tuple<bool, NewerDirectoryCase>>& info) {
      return treeRowName(info, argsName(std::get<1>(info.param).args));
    });

class NoDirectoryTest : public TreeRowTest<std::vector<std::string>> {};

TEST_P(NoDirectoryTest, RefusesANamedCopyThatIsNoDirectory) {
  REQUIRE_ROOT("the copies it expects are root's");
  MakeDir("src");
  WriteFile("src/f", "f");
  MakeDir("dst");
  WriteFile("dst/src", "plain");
  RunResult result = RunTree(Case());
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "Zelnor: dst/src is not a directory\n");
  EXPECT_EQ(Describe("dst"), "dst 40755 0:0\ndst/src 100644 0:0 data=plain\n");
}

const std::vector<std::string> kNoDirectoryArgs[] = {{"-r", "src", "dst"},
                                                     {"-r", "-b", "src", "dst"},
                                                     {"-r", "-u", "-v", "src", "dst"},
                                                     {"-a", "src", "dst"}};

INSTANTIATE_TEST_SUITE_P(
    Options, NoDirectoryTest, onEveryCpuCount(kNoDirectoryArgs),
    [](const ::testing::TestParamInfo<std::tuple<bool, std::vector<std::string>>>& info) {
      return treeRowName(info, argsName(std::get<1>(info.param)));
    });

TEST_P(TreeCopyTest, CopiesTheEntriesOfASourceEndingInSlash) {
  REQUIRE_ROOT("the copies it expects are root's");
  MakeDir("src");
  WriteFile("src/f", "f");
  MakeDir("src/sub");
  WriteFile("src/sub/g", "g");
  MakeDir("dst");
  RunResult result = RunTree({"-r", "-v", "src/", "dst"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(
      result.out,
      InWalkOrder("src", {{"f", "src//f -> dst//f\n"},
                          {"sub", "Directory dst//sub is created\nsrc//sub/g -> dst//sub/g\n"}}));
  EXPECT_EQ(Describe("dst"),
            "dst 40755 0:0\n"
            "dst/f 100644 0:0 data=f\n"
            "dst/sub 40755 0:0\n"
            "dst/sub/g 100644 0:0 data=g\n");
}

// Links followed without -d: what leads to a file is copied as that file; the rest fail one by
// one, each with its own message, and the walk goes on.
TEST_P(TreeCopyTest, FollowsLinksInATreeAndCopiesTheRest) {
  REQUIRE_ROOT("the copies it expects are root's");
  MakeDir("src");
  WriteFile("src/a", "a");
  MakeLink("a", "src/tofile");
  MakeLink("nowhere", "src/dangling");
  MakeLink("sub", "src/todir");
  MakeLink("../pipe", "src/tofifo");
  MakeDir("src/sub");
  WriteFile("src/sub/b", "b");
  MakeDir("dst");
  FeedingFifo fifo(Path("src/fifo")), pipe(Path("pipe"));
  std::string expected =
      "Directory dst/src is created\n" +
      InWalkOrder("src",
                  {{"a", "src/a -> dst/src/a\n"},
                   {"tofile", "Traverse a\nsrc/tofile -> dst/src/tofile\n"},
                   {"dangling", "Traverse nowhere\nZelnor: cannot open src/dangling\n"},
                   {"todir", "Traverse sub\nZelnor: src/todir read error\n"},
                   {"tofifo", "Traverse ../pipe\nZelnor: cannot open src/tofifo\n"},
                   {"fifo", ""},
                   {"sub", "Directory dst/src/sub is created\nsrc/sub/b -> dst/src/sub/b\n"}});
  RunResult result = RunTree({"-r", "-v", "src", "dst"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, expected);
  EXPECT_EQ(result.err, InWalkOrder("src", {{"a", ""},
                                            {"tofile", ""},
                                            {"dangling", reason("src/dangling", ENOENT)},
                                            {"todir", reason("src/todir", EISDIR)},
                                            {"tofifo", ""},
                                            {"fifo", ""},
                                            {"sub", ""}}));
  EXPECT_EQ(Describe("dst"),
            "dst 40755 0:0\n"
            "dst/src 40755 0:0\n"
            "dst/src/a 100644 0:0 data=a\n"
            "dst/src/sub 40755 0:0\n"
            "dst/src/sub/b 100644 0:0 data=b\n"
            "dst/src/tofile 100644 0:0 data=a\n");
}

// Each failure's reason follows its message at once, wherever standard output and error go
// together, whichever worker copied the file: the messages keep the order of one thread, and
// standard output alone stays what it always was.
TEST_P(TreeCopyTest, GivesEachFailureItsReasonRightAfterItsMessage) {
  REQUIRE_ROOT("runs the copier as another user");
  MakeDir("src");
  std::map<std::string, std::string> merged, out;
  for (int i = 0; i < 300; ++i) {
    std::string name = "f" + std::to_string(i);
    bool secret = i % 7 == 3;
    WriteFile("src/" + name, name, secret ? 0000 : 0644);
    std::string message = secret ? "Zelnor: cannot open src/" + name + "\n"
                                 : "src/" + name + " -> out/src/" + name + "\n";
    out[name] = message;
    merged[name] = message + (secret ? reason("src/" + name, EACCES) : "");
  }
  MakeDir("out");
  Chown("out", kNobody, kNogroup);
  RunResult together = RunTree({"-r", "-v", "src", "out"}, {.uid = kNobody, .errToOut = true});
  EXPECT_EQ(together.status, 1);
  EXPECT_EQ(together.out, "Directory out/src is created\n" + InWalkOrder("src", merged));
  std::filesystem::remove_all(Path("out/src"));
  RunResult apart = RunTree({"-r", "-v", "src", "out"}, {.uid = kNobody});
  EXPECT_EQ(apart.out, "Directory out/src is created\n" + InWalkOrder("src", out));
  std::string reasons;
  for (const std::string& name : WalkOrder("src"))
    if (merged[name] != out[name]) reasons += reason("src/" + name, EACCES);
  EXPECT_EQ(apart.err, reasons);
}

// Run as an ordinary user, who cannot read what the tree withholds: each such entry has its
// message, everything else is copied, and the status tells.
TEST_P(TreeCopyTest, ReportsAnUnreadableFileDeepInsideAndCopiesTheRest) {
  REQUIRE_ROOT("runs the copier as another user");
  MakeDir("src");
  WriteFile("src/top", "top");
  MakeDir("src/a");
  MakeDir("src/a/b");
  WriteFile("src/a/b/ok", "ok");
  WriteFile("src/a/b/secret", "secret", 0000);
  MakeDir("out");
  Chown("out", kNobody, kNogroup);
  RunResult result = RunTree({"-r", "src", "out"}, {.uid = kNobody});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "Zelnor: cannot open src/a/b/secret\n");
  EXPECT_EQ(result.err, reason("src/a/b/secret", EACCES));
  EXPECT_EQ(List("out/src"), (std::vector<std::string>{"a", "top"}));
  EXPECT_EQ(List("out/src/a/b"), std::vector<std::string>{"ok"});
  EXPECT_EQ(ReadFile("out/src/a/b/ok"), "ok");
}

TEST_P(TreeCopyTest, ReportsAnUnreadableSubdirectoryAndCopiesTheRest) {
  REQUIRE_ROOT("runs the copier as another user");
  UmaskGuard mask(022);
  MakeDir("src");
  WriteFile("src/ok", "ok");
  MakeDir("src/locked");
  WriteFile("src/locked/hidden", "hidden");
  ASSERT_EQ(chmod(Path("src/locked").c_str(), 0311), 0);  // searchable, but cannot be listed
  MakeDir("out");
  Chown("out", kNobody, kNogroup);
  RunResult result = RunTree({"-r", "-v", "src", "out"}, {.uid = kNobody});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "Directory out/src is created\n" +
                            InWalkOrder("src", {{"ok", "src/ok -> out/src/ok\n"},
                                                {"locked",
                                                 "Directory out/src/locked is created\n"
                                                 "Zelnor: directory src/locked cannot open\n"}}));
  EXPECT_EQ(result.err, reason("src/locked", EACCES));
  EXPECT_EQ(Describe("out/src"),
            "out/src 40755 65534:65534\n"
            "out/src/locked 40311 65534:65534\n"
            "out/src/ok 100644 65534:65534 data=ok\n");
}

TEST_P(TreeCopyTest, ReportsADirectoryItCannotMake) {
  REQUIRE_ROOT("runs the copier as another user");
  MakeDir("src");
  WriteFile("src/f", "f");
  MakeDir("out");  // root's, so the ordinary user cannot write in it
  RunResult result = RunTree({"-r", "-v", "src", "out"}, {.uid = kNobody});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "Zelnor: cannot make directory out/src\n");
  EXPECT_TRUE(List("out").empty());
}

// An entry is passed over when its joined path would exceed 1023 characters; one of exactly 1023
// is copied. The destination's path is two characters shorter here, so only that limit decides.
TEST_P(TreeCopyTest, PassesOverAnEntryWhosePathIsTooLong) {
  std::string deep = "top/src";
  MakeDir("top");
  MakeDir("top/src");
  for (int level = 0; level < 4; ++level) {
    deep += "/" + std::string(200, static_cast<char>('p' + level));
    MakeDir(deep);
  }
  ASSERT_EQ(deep.size(), 811u);
  const std::string fits(1022 - deep.size(), 'f'), tooLong(fits.size() + 1, 'g');
  ASSERT_EQ((deep + "/" + fits).size(), 1023u);
  WriteFile(deep + "/" + fits, "fits");
  WriteFile(deep + "/" + tooLong, "too long");
  WriteFile("top/src/near", "near");
  MakeDir("d");
  RunResult result = RunTree({"-r", "top/src", "d"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "Zelnor: " + deep + "/" + tooLong + " Name too long\n");
  EXPECT_EQ(result.err, "");
  std::string copied = "d/" + deep.substr(4);
  EXPECT_EQ(List(copied), std::vector<std::string>{fits});
  EXPECT_EQ(ReadFile(copied + "/" + fits), "fits");
  EXPECT_EQ(ReadFile("d/src/near"), "near");
}

// What stands at the name of the copy of a tree before the copy.
enum class Before { kNothing, kDirectory, kLinkToDirectory };

struct DirectoryTimesCase {
  const char* what;
  Before before;
  std::string inner;  // where src/sub's copy lands
};

void PrintTo(const DirectoryTimesCase& c, std::ostream* out) { *out << c.what; }

const DirectoryTimesCase kDirectoryTimesCases[] = {
    {"fresh", Before::kNothing, "dst/src/sub"},
    {"existing", Before::kDirectory, "dst/src/sub"},
    {"link to a directory", Before::kLinkToDirectory, "real/sub"},
};

class DirectoryTimesTest : public TreeRowTest<DirectoryTimesCase> {};

// Directory times are set after the whole tree, so the entries written into it do not move them;
// a reused destination that is a link to a directory gets them on the link itself.
TEST_P(DirectoryTimesTest, GivesDirectoriesTheirTimesUnderPreserve) {
  const DirectoryTimesCase& c = Case();
  MakeDir("src");
  MakeDir("src/sub");
  WriteFile("src/sub/f", "f");
  SetXattr("src", "user.zelnor.crtime", "900000000.000000001");
  SetXattr("src/sub", "user.zelnor.crtime", "900000000.000000002");
  SetTimes("src/sub", kAccess, kModification);
  SetTimes("src", kLater, kModification);
  MakeDir("dst");
  if (c.before == Before::kDirectory) MakeDir("dst/src");
  if (c.before == Before::kLinkToDirectory) {
    MakeDir("real");
    MakeLink("../real", "dst/src");
  }
  // Making the tree may have moved the access times.
  struct stat source = Lstat("src"), sourceSub = Lstat("src/sub");
  RunResult result = RunTree({"-r", "-p", "src", "dst"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  Tree top = Snapshot("dst/src", false);
  Tree inner = Snapshot(c.inner, false);
  EXPECT_EQ(timesText(top[""].atime, top[""].mtime), timesText(source.st_atim, source.st_mtim));
  EXPECT_EQ(timesText(inner[""].atime, inner[""].mtime),
            timesText(sourceSub.st_atim, sourceSub.st_mtim));
  // The creation time travels too, where the node can hold it (a link cannot).
  EXPECT_EQ(inner[""].xattrs, Xattrs("src/sub"));
  EXPECT_EQ(top[""].xattrs, S_ISLNK(top[""].mode) ? XattrMap() : Xattrs("src"));
  EXPECT_EQ(ReadFile(c.inner + "/f"), "f");
}

INSTANTIATE_TEST_SUITE_P(
    Destinations, DirectoryTimesTest, onEveryCpuCount(kDirectoryTimesCases),
    [](const ::testing::TestParamInfo<std::tuple<bool, DirectoryTimesCase>>& info) {
      return treeRowName(info, rowName(std::get<1>(info.param).what));
    });

// Read-only directories (as in module caches) can be copied by their reader: each copy is
// writable while it is filled and gets its mode afterwards.
TEST_P(TreeCopyTest, CopiesAReadOnlyTreeAsAnOrdinaryUser) {
  REQUIRE_ROOT("runs the copier as another user");
  UmaskGuard mask(022);
  MakeDir("src");
  WriteFile("src/f", "f", 0444);
  MakeDir("src/sub");
  WriteFile("src/sub/g", "g", 0444);
  for (const char* node : {"src", "src/f", "src/sub", "src/sub/g"})
    SetXattr(node, "user.zelnor.crtime", "900000000.000000001");
  ASSERT_EQ(chmod(Path("src/sub").c_str(), 0555), 0);
  ASSERT_EQ(chmod(Path("src").c_str(), 0555), 0);
  SetTimes("src/sub", kAccess, kModification);
  SetTimes("src", kAccess, kModification);
  MakeDir("out");
  Chown("out", kNobody, kNogroup);
  RunResult result = RunTree({"-r", "-p", "src", "out"}, {.uid = kNobody});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  for (const char* dir : {"out/src", "out/src/sub"}) {
    struct stat st = Lstat(dir);
    EXPECT_EQ(timesText(st.st_atim, st.st_mtim), timesText(kAccess, kModification)) << dir;
  }
  EXPECT_EQ(Describe("out/src"),
            "out/src 40555 65534:65534 user.zelnor.crtime=900000000.000000001\n"
            "out/src/f 100444 65534:65534 data=f user.zelnor.crtime=900000000.000000001\n"
            "out/src/sub 40555 65534:65534 user.zelnor.crtime=900000000.000000001\n"
            "out/src/sub/g 100444 65534:65534 data=g user.zelnor.crtime=900000000.000000001\n");
}

struct IntoItselfCase {
  std::vector<std::string> args;
  std::string out;
};

void PrintTo(const IntoItselfCase& c, std::ostream* out) {
  *out << ::testing::PrintToString(c.args);
}

const IntoItselfCase kIntoItselfCases[] = {
    {{"-r", "a", "a/b"}, "Zelnor: cannot copy a into itself\n"},
    {{"-r", "a/", "a"}, "Zelnor: cannot copy a/ into itself\n"},
    {{"-r", "a", "link"}, "Zelnor: cannot copy a into itself\n"},
    {{"-a", "-v", "a", "."}, "Zelnor: cannot copy a into itself\n"},
};

class IntoItselfTest : public TreeRowTest<IntoItselfCase> {};

TEST_P(IntoItselfTest, RefusesToCopyADirectoryIntoItself) {
  const IntoItselfCase& c = Case();
  MakeDir("a");
  MakeDir("a/b");
  WriteFile("a/f", "f");
  MakeLink("a/b", "link");
  Tree before = withoutTimes(Snapshot("a", true));
  RunResult result = RunTree(c.args);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, c.out);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(withoutTimes(Snapshot("a", true)), before);
}

INSTANTIATE_TEST_SUITE_P(
    Operands, IntoItselfTest, onEveryCpuCount(kIntoItselfCases),
    [](const ::testing::TestParamInfo<std::tuple<bool, IntoItselfCase>>& info) {
      return treeRowName(info, argsName(std::get<1>(info.param).args));
    });

// -a on a tree of files with attributes, links (one dangling) and empty directories, twice: the
// second run merges into the first copy and leaves the same tree. The umask reaches no directory:
// each keeps its source's mode.
TEST_P(TreeCopyTest, ArchivesAMixedTreeAndMergesASecondRun) {
  REQUIRE_ROOT("gives files to other users");
  UmaskGuard mask(027);
  MakeDir("src");
  WriteFile("src/doc", "document", 0640);
  SetXattr("src/doc", "user.zelnr.Mime", std::string("SMIM", 4) + "text/plain");
  SetXattr("src/doc", "user.zelnr.empty", std::string("\0\0\0\0", 4));
  SetXattr("src/doc", "user.xdg.origin.url", std::string("bin\0ary", 7));
  Chown("src/doc", 1234, 5678);
  MakeDir("src/bin", 0711);
  WriteFile("src/bin/tool", "#!/bin/sh\n", 0755);
  MakeLink("tool", "src/bin/ltool");
  MakeLink("../missing/target", "src/gone");
  MakeDir("src/empty", 0777);
  MakeDir("src/private", 0700);
  MakeDir("src/deep");
  MakeDir("src/deep/er");
  // Children first: setting a node's times must not be undone by a change inside it.
  for (const char* node : {"src/doc", "src/bin/tool", "src/bin/ltool", "src/gone", "src/empty",
                           "src/private", "src/deep/er", "src/deep", "src/bin", "src"}) {
    if (!S_ISLNK(Lstat(node).st_mode)) SetXattr(node, "user.zelnor.crtime", "800000000.000000004");
    SetTimes(node, kAccess, kModification);
  }
  MakeDir("dst");
  Tree expected = Snapshot("src", true);
  RunResult result = RunTree({"-a", "src", "dst"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(Snapshot("dst/src", false), expected);

  expected = Snapshot("src", true);
  result = RunTree({"-a", "src", "dst"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(Snapshot("dst/src", false), expected);
  EXPECT_EQ(List("dst"), std::vector<std::string>{"src"});
}

// Who copies under which umask: root giving the files another owner, or an ordinary user
// copying files of its own.
struct UmaskCase {
  const char* what;
  mode_t mask;
  bool ordinaryUser;
};

void PrintTo(const UmaskCase& c, std::ostream* out) { *out << c.what; }

const UmaskCase kUmaskCases[] = {
    {"root, umask 000", 0, false},   {"ordinary user, umask 000", 0, true},
    {"root, umask 022", 022, false}, {"ordinary user, umask 022", 022, true},
    {"root, umask 077", 077, false}, {"ordinary user, umask 077", 077, true},
};

class UmaskTest : public TreeRowTest<UmaskCase> {};

// Each file of a tree gets exactly its source's mode, whichever bits the umask takes and whether
// its copy is made with them or given them once its attribute is in: as root giving the files
// another owner (which clears set-ID bits), and as an ordinary user copying its own files.
TEST_P(UmaskTest, GivesEachFileItsModeWhateverTheUmask) {
  REQUIRE_ROOT("gives files to other users and runs the copier as another user");
  const UmaskCase& c = Case();
  const mode_t modes[] = {0644, 0666, 0600, 0640, 0755, 0777, 0604, 0400, 0444, 04755, 02750};
  const uid_t uid = c.ordinaryUser ? kNobody : 1234;
  const gid_t gid = c.ordinaryUser ? kNogroup : 5678;
  MakeDir("src");
  for (mode_t mode : modes) {
    std::string file = "src/" + std::to_string(mode);
    WriteFile(file, "data");
    SetXattr(file, "user.note", "noted");
    Chown(file, uid, gid);
    ASSERT_EQ(chmod(Path(file).c_str(), mode), 0);  // after the owner, which clears set-ID
  }
  MakeDir("out");
  Chown("out", uid, gid);
  UmaskGuard guard(c.mask);
  RunOptions options;
  if (c.ordinaryUser) options.uid = kNobody;
  RunResult result = RunTree({"-a", "src", "out"}, options);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  for (mode_t mode : modes) {
    std::string copy = "out/src/" + std::to_string(mode);
    struct stat st = Lstat(copy);
    EXPECT_EQ(st.st_mode & 07777, mode) << copy;
    EXPECT_EQ(st.st_uid, uid) << copy;
    EXPECT_EQ(st.st_gid, gid) << copy;
    EXPECT_EQ(Xattrs(copy)["user.note"], "noted") << copy;
    EXPECT_EQ(ReadFile(copy), "data") << copy;
  }
}

INSTANTIATE_TEST_SUITE_P(Runners, UmaskTest, onEveryCpuCount(kUmaskCases),
                         [](const ::testing::TestParamInfo<std::tuple<bool, UmaskCase>>& info) {
                           return treeRowName(info, rowName(std::get<1>(info.param).what));
                         });

// A tree far deeper than the descriptors the copier may open: the directories it cannot keep
// open are opened again when it needs them, and the whole tree arrives with every time.
TEST_P(TreeCopyTest, CopiesADeepTreeUnderASmallDescriptorLimit) {
  constexpr int kLevels = 300;
  std::string level = "src";
  MakeDir(level);
  for (int i = 0; i < kLevels; ++i) {
    WriteFile(level + "/f", "level " + std::to_string(i));
    SetXattr(level + "/f", "user.level", std::to_string(i));
    for (const std::string& node : {level, level + "/f"})
      SetXattr(node, "user.zelnor.crtime", "900000000.000000001");
    level += "/d";
    MakeDir(level, i % 2 ? 0755 : 0700);
  }
  SetXattr(level, "user.zelnor.crtime", "900000000.000000001");
  for (std::string at = level; at.size() >= 3; at.resize(at.size() - 2))
    SetTimes(at, kAccess, kModification);
  MakeDir("dst");
  Tree expected = Snapshot("src", true);
  RunResult result = RunTree({"-a", "src", "dst"}, {.descriptorLimit = 64});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(Snapshot("dst/src", false), expected);
}

// Runs over a copy of many deep chains, with a file whose names are in all of them, under a
// descriptor limit that leaves the copier a few threads: every run copies every file again and
// keeps the names together, whatever threads walk the chains.
TEST_P(TreeCopyTest, CopiesOverAWideDeepCopyUnderASmallDescriptorLimit) {
  constexpr int kChains = 20, kLevels = 30;
  MakeDir("src");
  WriteFile("src/shared", "shared");
  for (int chain = 0; chain < kChains; ++chain) {
    std::string level = "src/t" + std::to_string(chain);
    MakeDir(level);
    for (int i = 0; i < kLevels; ++i) {
      for (int f = 0; f < 3; ++f) WriteFile(level + "/f" + std::to_string(f), level);
      MakeDir(level + "/side");
      level += "/d";
      MakeDir(level);
    }
    ASSERT_EQ(link(Path("src/shared").c_str(), Path(level + "/shared").c_str()), 0);
  }
  MakeDir("dst");
  ASSERT_EQ(RunTree({"-a", "src", "dst"}).status, 0);
  for (int round = 0; round < 3; ++round) {
    RunResult result = RunTree({"-a", "src", "dst"}, {.descriptorLimit = 64});
    EXPECT_EQ(result.status, 0) << round;
    EXPECT_EQ(result.out, "") << round;
    EXPECT_EQ(result.err, "") << round;
  }
  EXPECT_EQ(Lstat("dst/src/shared").st_nlink, static_cast<nlink_t>(kChains + 1));
  EXPECT_EQ(ReadFile("dst/src/t7/d/d/d/f2"), "src/t7/d/d/d");
}

// A nightly run over an up-to-date copy finds nothing to copy and writes nothing: no file, link
// (one leading nowhere too) or directory is replaced or touched, and the directories, whose
// times match, keep their change times.
TEST_P(TreeCopyTest, ARerunOverAnUpToDateCopyWritesNothing) {
  MakeDir("src");
  MakeDir("src/sub");
  MakeDir("src/sub/deep");
  MakeDir("src/empty", 0700);
  for (int i = 0; i < 20; ++i) WriteFile("src/sub/f" + std::to_string(i), std::to_string(i));
  WriteFile("src/sub/deep/g", "g", 0600);
  SetXattr("src/sub/deep/g", "user.note", "kept");
  ASSERT_EQ(link(Path("src/sub/f1").c_str(), Path("src/sub/deep/f1").c_str()), 0);
  MakeLink("sub/f0", "src/tofile");
  MakeLink("nowhere", "src/dangling");
  SetSettledTimes("src");
  const struct stat settled = Lstat("src/sub");
  MakeDir("dst");
  ASSERT_EQ(RunTree({"-a", "src", "dst"}).status, 0);
  if (Lstat("src/sub").st_atim.tv_sec != settled.st_atim.tv_sec)
    GTEST_SKIP() << "this file system moves access times whenever a directory is read";
  const std::map<std::string, std::string> before = Identities("dst/src");

  RunResult result = RunTree({"-a", "-u", "src", "dst"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(Identities("dst/src"), before);

  result = RunTree({"-a", "-u", "-v", "src", "dst"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, UpdateLines("src", "dst/src", {}));
  EXPECT_EQ(Identities("dst/src"), before);
}

// After one file in a hundred is edited, a run under -u copies exactly those, in walk order, and
// leaves every other node as it was; the directories that received a file get their times back.
TEST_P(TreeCopyTest, ARerunCopiesExactlyTheFilesTouched) {
  MakeDir("src");
  std::vector<std::string> files;
  for (int d = 0; d < 10; ++d) {
    std::string dir = "src/d" + std::to_string(d);
    MakeDir(dir);
    for (int f = 0; f < 40; ++f) {
      files.push_back(dir + "/f" + std::to_string(f));
      WriteFile(files.back(), "first " + files.back());
    }
  }
  SetSettledTimes("src");
  MakeDir("dst");
  ASSERT_EQ(RunTree({"-a", "src", "dst"}).status, 0);
  const std::map<std::string, std::string> before = Identities("dst/src");
  const std::set<std::string> touched = {files[7], files[123], files[124], files[391]};
  for (const std::string& file : touched) {
    WriteFile(file, "edited " + file);
    SetTimes(file, kLater, kLater);
  }

  RunResult result = RunTree({"-a", "-u", "-v", "src", "dst"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, UpdateLines("src", "dst/src", touched));
  EXPECT_EQ(result.err, "");
  std::map<std::string, std::string> after = Identities("dst/src");
  for (const auto& [path, identity] : before) {
    std::string source = "src" + path.substr(std::string("dst/src").size());
    bool changed = touched.contains(source) ||
                   std::any_of(touched.begin(), touched.end(), [&](const std::string& file) {
                     return file.rfind(source + "/", 0) == 0 &&
                            file.find('/', source.size() + 1) == std::string::npos;
                   });
    EXPECT_EQ(after[path] != identity, changed) << path;
  }
  for (const std::string& file : touched) {
    EXPECT_EQ(ReadFile("dst/" + file), "edited " + file);
    EXPECT_EQ(Lstat("dst/" + file).st_mtim.tv_sec, kLater.tv_sec) << file;
  }
  for (const char* dir : {"dst/src", "dst/src/d0", "dst/src/d3", "dst/src/d9"})
    EXPECT_EQ(Lstat(dir).st_mtim.tv_sec, kModification.tv_sec) << dir;
}

// A re-run over a wide and deep copy, whose subtrees are walked side by side, reports every file
// in the walk's order, and the two names of a file touched in distant subtrees share one new copy.
TEST_P(TreeCopyTest, ARerunOverAWideDeepCopyReportsInWalkOrder) {
  MakeDir("src");
  std::vector<std::string> files;
  for (int a = 0; a < 6; ++a) {
    std::string top = "src/a" + std::to_string(a);
    MakeDir(top);
    for (int b = 0; b < 6; ++b) {
      std::string dir = top + "/b" + std::to_string(b);
      MakeDir(dir);
      for (int f = 0; f < 6; ++f) {
        files.push_back(dir + "/f" + std::to_string(f));
        WriteFile(files.back(), "first " + files.back());
      }
    }
  }
  ASSERT_EQ(link(Path("src/a0/b0/f0").c_str(), Path("src/a5/b5/g").c_str()), 0);
  SetSettledTimes("src");
  MakeDir("dst");
  ASSERT_EQ(RunTree({"-a", "src", "dst"}).status, 0);
  std::set<std::string> touched;
  for (size_t i = 3; i < files.size(); i += 7) touched.insert(files[i]);
  for (const std::string& file : touched) {
    WriteFile(file, "edited " + file);
    SetTimes(file, kLater, kLater);
  }
  WriteFile("src/a0/b0/f0", "edited shared");
  SetTimes("src/a0/b0/f0", kLater, kLater);
  touched.insert({"src/a0/b0/f0", "src/a5/b5/g"});

  RunResult result = RunTree({"-a", "-u", "-v", "src", "dst"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, UpdateLines("src", "dst/src", touched));
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(Lstat("dst/src/a0/b0/f0").st_ino, Lstat("dst/src/a5/b5/g").st_ino);
  EXPECT_EQ(ReadFile("dst/src/a5/b5/g"), "edited shared");
  for (size_t i = 3; i < files.size(); i += 7)
    EXPECT_EQ(ReadFile("dst/" + files[i]), "edited " + files[i]);
}

}  // namespace
}  // namespace zelnor::test
