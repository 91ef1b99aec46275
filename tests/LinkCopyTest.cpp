// Symbolic-link sources: recreated with the very same text under -d, followed to the file they
// lead to otherwise, and never left waiting on something that is not a file.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "TestSupport.h"

namespace zelnor::test {
namespace {

using LinkCopyTest = ZelnorTest;

// Seconds and nanoseconds of both times in one text, so a single comparison catches a copy that
// lost its sub-second part, and a failure prints both times together.
std::string timesOf(const struct stat& st) {
  return "atime " + std::to_string(st.st_atim.tv_sec) + "." + std::to_string(st.st_atim.tv_nsec) +
         " mtime " + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

// The two times differ from each other in seconds and nanoseconds, and neither has a zero
// fraction, so swapped or truncated times cannot compare equal.
constexpr struct timespec kOldAccess = {1000000000, 123456789};
constexpr struct timespec kOldChange = {1100000000, 987654321};

struct TextCase {
  const char* what;
  std::string text;
};

// GoogleTest calls this to show the parameter in its messages; giving only the name keeps the
// 2000-byte text out of them.
void PrintTo(const TextCase& c, std::ostream* out) { *out << c.what; }

// The text grows by the ten characters of "component/", so the loop stops at exactly 2000 after
// 200 rounds. The resize keeps the length at 2000 even if the repeated word is changed to one that
// does not divide it.
std::string longLinkText() {
  std::string text;
  while (text.size() < 2000) text += "component/";
  text.resize(2000);
  return text;
}

class LinkTextTest : public ZelnorTest, public ::testing::WithParamInterface<TextCase> {};

// Each row makes sub/link with the given text and copies it into another directory. The target
// need not exist: the dangling row expects the same success as the others.
TEST_P(LinkTextTest, RecreatesTheLinkWithExactlyItsText) {
  const TextCase& c = GetParam();
  WriteFile("data", "data");
  MakeDir("sub");
  MakeDir("into");
  MakeLink(c.text, "sub/link");
  // The relative text is kept as it is although the copy sits elsewhere.
  RunResult result = Run({"-d", "-v", "sub/link", "into"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "Symlink into/link -> " + c.text + " created\n");
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(S_ISLNK(Lstat("into/link").st_mode));
  EXPECT_EQ(LinkText("into/link"), c.text);
  // If a shell ever saw the text of the "shell characters" row, files such as pwned or out would
  // turn up in this listing.
  EXPECT_EQ(List("."), (std::vector<std::string>{"data", "into", "sub"}));
  EXPECT_EQ(List("into"), std::vector<std::string>{"link"});
}

INSTANTIATE_TEST_SUITE_P(
    Texts, LinkTextTest,
    ::testing::Values(TextCase{"relative", "../data"}, TextCase{"dangling", "missing/nowhere"},
                      TextCase{"shell characters",
                               "a b $(touch pwned) `touch pwned2`; touch pwned3 | cat > out & *"},
                      TextCase{"2000 bytes", longLinkText()}),
    rowWhat<TextCase>);

// One run and what its copy should look like. The path in copy is where the link ends up, which
// for a directory operand is inside it: "link" copied to "dir" is looked for at "dir/link".
struct LinkTimesCase {
  const char* what;
  std::vector<std::string> args;
  std::string copy;
  bool preserved;  // owner, group and times kept
  bool again;      // run twice: the link that replaces the copy gets them under its temporary name
};

void PrintTo(const LinkTimesCase& c, std::ostream* out) { *out << c.what; }

class LinkTimesTest : public ZelnorTest, public ::testing::WithParamInterface<LinkTimesCase> {};

TEST_P(LinkTimesTest, GivesTheLinkItsOwnerAndTimesUnderPreserveButNoAttributes) {
  REQUIRE_ROOT("gives a link to another user");
  const LinkTimesCase& c = GetParam();
  WriteFile("target", "target");
  MakeLink("target", "link");
  // The link is given an owner other than the root user running the test; otherwise an owner that
  // was kept and one that was merely the default would look alike.
  Chown("link", kNobody, kNogroup);
  SetTimes("link", kOldAccess, kOldChange);
  MakeDir("dir");
  // The first run puts a link where the second must replace one. It may itself have read the
  // source link, so the source's times are taken only after it.
  if (c.again) {
    RunResult first = Run(c.args);
    ASSERT_EQ(first.status, 0);
    ASSERT_TRUE(S_ISLNK(Lstat(c.copy).st_mode));
  }
  // Reading the text may move the link's access time, after the copy has taken it.
  struct stat source = Lstat("link");
  RunResult result = Run(c.args);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  struct stat copy = Lstat(c.copy);
  ASSERT_TRUE(S_ISLNK(copy.st_mode));
  EXPECT_EQ(LinkText(c.copy), "target");
  if (c.preserved) {
    EXPECT_EQ(timesOf(copy), timesOf(source));
    EXPECT_EQ(copy.st_uid, kNobody);
    EXPECT_EQ(copy.st_gid, kNogroup);
  } else {
    // A link made without preserving carries the time of its making, far from the source's
    // 1100000000 seconds, and belongs to root, who runs the copier here.
    EXPECT_NE(copy.st_mtim.tv_sec, source.st_mtim.tv_sec);
    EXPECT_EQ(copy.st_uid, 0u);
    EXPECT_EQ(copy.st_gid, 0u);
  }
  // No row may leave an attribute on the link, not even those with -p or -a.
  EXPECT_TRUE(Xattrs(c.copy).empty());
  // In the row that runs twice the destination is already a link to target, so a copier that wrote
  // through it would change this content.
  EXPECT_EQ(ReadFile("target"), "target");
}

INSTANTIATE_TEST_SUITE_P(
    Copies, LinkTimesTest,
    ::testing::Values(
        LinkTimesCase{"preserved", {"-d", "-p", "link", "copy"}, "copy", true, false},
        LinkTimesCase{"archived", {"-a", "link", "dir"}, "dir/link", true, false},
        LinkTimesCase{"not preserved", {"-d", "link", "plain"}, "plain", false, false},
        LinkTimesCase{"preserved over the copy", {"-d", "-p", "link", "copy"}, "copy", true, true}),
    rowWhat<LinkTimesCase>);

// An ordinary user cannot give a link away: the copy is theirs, with the times, and that is no
// failure.
TEST_F(LinkCopyTest, AnOrdinaryUsersLinkCopyIsTheirsWithTheTimes) {
  REQUIRE_ROOT("runs the copier as another user");
  WriteFile("target", "target");
  MakeLink("target", "rootlink");
  SetTimes("rootlink", kOldAccess, kOldChange);
  // Mode 0777 lets the unprivileged user create the copy in a directory that root owns.
  MakeDir("open", 0777);
  struct stat source = Lstat("rootlink");
  RunResult result = Run({"-a", "rootlink", "open"}, {.uid = kNobody});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  struct stat copy = Lstat("open/rootlink");
  // The source belongs to root, so this shows that the owner was not carried over while the times
  // below were.
  EXPECT_EQ(copy.st_uid, kNobody);
  EXPECT_EQ(timesOf(copy), timesOf(source));
}

struct VerboseCase {
  const char* what;
  std::vector<std::string> args;
  // Where this is set without -b, the old content is gone after a successful run; the row that
  // fails to open its source expects "old" to stay and no removal to be reported.
  bool existing;  // "dest" holds "old" beforehand
  std::string out;
  int status;
  std::string linkText;  // what dest leads to afterwards, "" for a regular file
  std::string content;   // what dest reads afterwards
  bool backedUp;
};

void PrintTo(const VerboseCase& c, std::ostream* out) { *out << c.what; }

class LinkVerboseTest : public ZelnorTest, public ::testing::WithParamInterface<VerboseCase> {};

TEST_P(LinkVerboseTest, ReportsEachStepInItsOrder) {
  const VerboseCase& c = GetParam();
  WriteFile("target", "target data");
  MakeLink("target", "link");
  MakeLink("nowhere", "dangling");
  if (c.existing) WriteFile("dest", "old");
  RunResult result = Run(c.args);
  EXPECT_EQ(result.out, c.out);
  EXPECT_EQ(result.status, c.status);
  // The only row with a failing status is the one that follows the dangling link, so the expected
  // reason can name that file and ENOENT outright.
  EXPECT_EQ(result.err, c.status == 0 ? "" : reason("dangling", ENOENT));
  EXPECT_EQ(S_ISLNK(Lstat("dest").st_mode), !c.linkText.empty());
  EXPECT_EQ(LinkText("dest"), c.linkText);
  // Reading dest follows it when it is a link, so the -d rows see the target's data just as the
  // followed rows do.
  EXPECT_EQ(ReadFile("dest"), c.content);
  EXPECT_EQ(Exists("dest.bak"), c.backedUp);
  EXPECT_EQ(ReadFile("dest.bak"), c.backedUp ? "old" : "");
  std::vector<std::string> expected = {"dangling", "dest", "link", "target"};
  // The expected names are sorted, and position 2 puts dest.bak between dest and link.
  if (c.backedUp) expected.insert(expected.begin() + 2, "dest.bak");
  EXPECT_EQ(List("."), expected);  // no temporary left either
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Copies, LinkVerboseTest, ::testing::Values(
    VerboseCase{"-d, new", {"-d", "-v", "link", "dest"}, false, "Symlink dest -> target created\n",
                0, "target", "target data", false},
    VerboseCase{"-d over a file", {"-d", "-v", "link", "dest"}, true,
                "dest is removed\nSymlink dest -> target created\n", 0, "target", "target data",
                false},
    VerboseCase{"-d -b over a file", {"-d", "-b", "-v", "link", "dest"}, true,
                "dest is backed up\nSymlink dest -> target created\n", 0, "target", "target data",
                true},
    VerboseCase{"followed, new", {"-v", "link", "dest"}, false, "Traverse target\nlink -> dest\n",
                0, "", "target data", false},
    VerboseCase{"followed over a file", {"-v", "link", "dest"}, true,
                "dest is removed\nTraverse target\nlink -> dest\n", 0, "", "target data", false},
    VerboseCase{"followed -b over a file", {"-b", "-v", "link", "dest"}, true,
                "dest is backed up\nTraverse target\nlink -> dest\n", 0, "", "target data", true},
    VerboseCase{"followed nowhere over a file", {"-v", "dangling", "dest"}, true,
                "Traverse nowhere\nZelnor: cannot open dangling\n", 1, "", "old", false}),
    rowWhat<VerboseCase>);
// clang-format on

struct UnmadeLinkCase {
  std::string destination;
  std::string out;
};

void PrintTo(const UnmadeLinkCase& c, std::ostream* out) { *out << c.destination; }

class UnmadeLinkTest : public ZelnorTest, public ::testing::WithParamInterface<UnmadeLinkCase> {};

TEST_P(UnmadeLinkTest, ReportsALinkThatCannotBeMade) {
  REQUIRE_ROOT("runs the copier as another user");
  const UnmadeLinkCase& c = GetParam();
  MakeLink("some target", "link");
  // Without write permission on the directory no entry can be made in it. Root would not be held
  // back by the mode, which is why the copier runs as another user.
  MakeDir("locked", 0555);
  RunResult result = Run({"-d", "link", c.destination}, {.uid = kNobody});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, c.out);
  // The reason names the link that was to be made, not the operand: "locked" is a directory, so
  // the source's name is added to give "locked/link", while "locked/copy" is already the full
  // path.
  EXPECT_EQ(result.err, reason(c.destination == "locked" ? "locked/link" : c.destination, EACCES));
  // The failed attempt must not leave a link or a temporary entry behind.
  EXPECT_TRUE(List("locked").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Destinations, UnmadeLinkTest,
    ::testing::Values(
        UnmadeLinkCase{"locked/copy",
                       "Zelnor: making a symlink some target at locked/copy failed\n"},
        UnmadeLinkCase{"locked", "Zelnor: making a symlink some target at locked/link failed\n"}),
    [](const ::testing::TestParamInfo<UnmadeLinkCase>& info) {
      return argsName({info.param.destination});
    });

// Without -d everything the copy keeps comes from the target and not from the link: its type,
// mode, owner, times, attributes and content.
TEST_F(LinkCopyTest, CopiesTheFileAFollowedLinkLeadsTo) {
  REQUIRE_ROOT("gives files to other users");
  WriteFile("data", "the data", 0640);
  SetXattr("data", "user.note", "kept");
  SetXattr("data", "user.zelnor.crtime", "900000000.000000001");
  Chown("data", kNobody, kNogroup);
  SetTimes("data", kOldAccess, kOldChange);
  // Taken before the run, since reading the file may move its access time.
  struct stat target = Lstat("data");
  MakeLink("data", "link");
  RunResult result = Run({"-p", "-v", "link", "copy"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "Traverse data\nlink -> copy\n");
  EXPECT_EQ(result.err, "");
  struct stat copy = Lstat("copy");
  EXPECT_TRUE(S_ISREG(copy.st_mode));
  EXPECT_EQ(copy.st_mode & 07777, 0640u);
  EXPECT_EQ(copy.st_uid, kNobody);
  EXPECT_EQ(copy.st_gid, kNogroup);
  EXPECT_EQ(timesOf(copy), timesOf(target));
  EXPECT_EQ(ReadFile("copy"), "the data");
  // The comparison is of the whole sets, so an attribute lost, changed or added by the copy fails
  // it.
  EXPECT_EQ(Xattrs("copy"), Xattrs("data"));
  EXPECT_EQ(LinkText("link"), "data");
}

struct UnfollowableCase {
  const char* what;
  std::string text;    // the link's text
  std::string out;     // under -v
  // Empty for the fifo, socket and device, which are refused with no system error to report. A
  // directory gets as far as reading, hence EISDIR and "read error" where the others say "cannot
  // open".
  std::string reason;  // given on standard error
};

void PrintTo(const UnfollowableCase& c, std::ostream* out) { *out << c.what; }

const UnfollowableCase kUnfollowable[] = {
    {"dangling", "nowhere", "Traverse nowhere\nZelnor: cannot open link\n", reason("link", ENOENT)},
    {"directory", "dir", "Traverse dir\nZelnor: link read error\n", reason("link", EISDIR)},
    {"fifo", "fifo", "Traverse fifo\nZelnor: cannot open link\n", ""},
    {"socket", "sock", "Traverse sock\nZelnor: cannot open link\n", ""},
    {"device", "/dev/null", "Traverse /dev/null\nZelnor: cannot open link\n", ""},
};

class UnfollowableTest : public ZelnorTest,
                         public ::testing::WithParamInterface<std::tuple<UnfollowableCase, bool>> {
};

// What a followed link cannot be copied from: nothing at all, a directory, and nodes whose
// reading could wait forever. None of them leaves anything behind, with -v or without.
TEST_P(UnfollowableTest, RefusesWhatAFollowedLinkCannotBeCopiedFrom) {
  // Every target is created whatever the row, so one expected listing serves them all.
  const auto& [c, verbose] = GetParam();
  MakeDir("dir");
  WriteFile("dir/inside", "x");
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::string sockPath = Path("sock");
  // The strict comparison leaves room for the closing zero byte: copy() below does not write one,
  // and the zeroed address supplies it.
  ASSERT_LT(sockPath.size(), sizeof address.sun_path);
  sockPath.copy(address.sun_path, sockPath.size());
  // Binding is what creates the socket's node in the directory.
  ASSERT_EQ(bind(sock, reinterpret_cast<struct sockaddr*>(&address), sizeof address), 0);
  MakeLink(c.text, "link");
  {
    FeedingFifo fifo(Path("fifo"));
    RunResult result = Run(verbose ? std::vector<std::string>{"-v", "link", "copy"}
                                   : std::vector<std::string>{"link", "copy"});
    // Each expected output begins with its Traverse line, which only -v prints. The quiet form
    // drops everything through the first newline, so "Traverse fifo\nZelnor: cannot open link\n"
    // becomes "Zelnor: cannot open link\n".
    EXPECT_EQ(result.out, verbose ? c.out : c.out.substr(c.out.find('\n') + 1));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, c.reason);
    // The list has no "copy" and no temporary name, so the refusal left nothing behind.
    EXPECT_EQ(List("."), (std::vector<std::string>{"dir", "fifo", "link", "sock"}));
  }
  close(sock);
}

// Five targets, each with and without -v, make ten tests; the suffix keeps the two names of one
// target apart, as GoogleTest needs unique names.
INSTANTIATE_TEST_SUITE_P(
    Targets, UnfollowableTest,
    ::testing::Combine(::testing::ValuesIn(kUnfollowable), ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<UnfollowableCase, bool>>& info) {
      return rowName(std::get<0>(info.param).what) +
             (std::get<1>(info.param) ? "Verbose" : "Quiet");
    });

}  // namespace
}  // namespace zelnor::test
