// Shared fixture of the end-to-end tests: a fresh temporary directory per test, the real zelnor
// binary run in it (as root or as an unprivileged user), and small helpers to build and read
// trees.
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace zelnor::test {

inline constexpr uid_t kNobody = 65534;
inline constexpr gid_t kNogroup = 65534;

struct RunOptions {
  uid_t uid = 0;  // 0: as the test runs; else setuid/setgid to uid/gid
  gid_t gid = 0;
  std::string cwd;  // default: the test's directory
  rlim_t fileSizeLimit = RLIM_INFINITY;
  rlim_t descriptorLimit = 0;    // 0: as inherited; else the soft and hard open-file limit
  std::vector<std::string> env;  // NAME=VALUE added to the environment
  bool oneCpu = false;           // pinned to the first CPU it may use
  unsigned timeLimit = 0;        // 0: none; else seconds until SIGALRM ends a hung copier
  bool errToOut = false;         // standard error joins standard output, as 2>&1 does
};

struct RunResult {
  int status = -1;  // exit status, or -1 when killed
  int signal = 0;   // the signal that ended it
  std::string out;
  std::string err;
};

// The usage text, exactly.
extern const char* const kUsage;

// The line standard error shows after a failure's message: the path it names and why the system
// refused, as strerror says it.
std::string reason(const std::string& path, int error);

// A test name made of words, each begun with a capital and everything but letters and digits
// left out ("an in-kernel copy" gives "AnInKernelCopy"): a row of a table runs and reports alone
// under the name of what it is.
std::string rowName(std::string_view words);

// A test name made of a command line, joined by "_": each option by its name ("-b" gives
// "Backup", "--help" "LongHelp", "-vf" "OptionsVf"), each operand by its letters and digits and
// a final "/" as "Slash", an operand of dots and slashes spelt out ({"-b", "d/g/", "../."} gives
// "Backup_dgSlash_DotDotSlashDot"; no argument at all "NoArguments").
std::string argsName(const std::vector<std::string>& args);

// The name of a table's row that says what it is in its member what.
template <class Row>
std::string rowWhat(const ::testing::TestParamInfo<Row>& info) {
  return rowName(info.param.what);
}

// Whether the tests run as root, who alone may mount, give files away and run the copier as
// another user.
bool runsAsRoot();

// Ends a test that needs root as skipped when an ordinary user runs it; why says what needs it.
#define REQUIRE_ROOT(why)             \
  if (::zelnor::test::runsAsRoot()) { \
  } else                              \
    GTEST_SKIP() << "needs root: " << (why)

// Runs the zelnor binary with args (not counting argv[0]).
RunResult runZelnor(const std::vector<std::string>& args, const RunOptions& options = {});
// Runs any program by path, the same way.
RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const RunOptions& options);
const std::string& zelnorBinary();

// A copy of a file the tests hand to the copier (a library it preloads) in a fresh directory
// that every user can read and search, made at the first call of Path() and removed with the
// object: an unprivileged run cannot reach the build tree when it lies under a private
// directory, as a clone in root's home does.
class ReadableCopy {
 public:
  explicit ReadableCopy(std::string original) : original_(std::move(original)) {}
  ~ReadableCopy();
  ReadableCopy(const ReadableCopy&) = delete;
  ReadableCopy& operator=(const ReadableCopy&) = delete;

  // The copy's path; the original's where no copy could be made, after a failure of the test.
  const std::string& Path();

 private:
  std::string original_;
  std::string dir_;
  std::string path_;
};

// A FIFO that never leaves its reader waiting: a thread opens it for writing (which waits for a
// reader), writes kData and closes it, so a copy that wrongly reads the FIFO ends with that text
// instead of hanging. It serves one opening of the FIFO only. The destructor stands in as the
// reader when nothing else came, then removes the FIFO.
class FeedingFifo {
 public:
  static constexpr const char* kData = "fifo data";

  explicit FeedingFifo(const std::string& path);
  ~FeedingFifo();
  FeedingFifo(const FeedingFifo&) = delete;
  FeedingFifo& operator=(const FeedingFifo&) = delete;

 private:
  std::string path_;
  std::thread writer_;
};

// A leak check stops the world with ptrace, which a traced process cannot; it is off while a
// test runs zelnor under strace.
class NoLeakCheck {
 public:
  NoLeakCheck();
  ~NoLeakCheck();
  NoLeakCheck(const NoLeakCheck&) = delete;
  NoLeakCheck& operator=(const NoLeakCheck&) = delete;

 private:
  bool had_ = false;
  std::string old_;
};

// The fixture of every test that works in a directory of its own: a fresh directory under /tmp,
// dir_, made before the test (mode 0755, so that a run as an unprivileged user reaches it) and
// removed with everything in it after the test, a tree the test left read-only included. A
// fixture that mounts inside it unmounts in its own TearDown before calling this one.
class TemporaryDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::string dir_;
};

class ZelnorTest : public TemporaryDirectoryTest {
 protected:
  // Runs zelnor in the test's directory.
  RunResult Run(const std::vector<std::string>& args, RunOptions options = {});

  // Paths are relative to the test's directory unless they start with '/'.
  std::string Path(const std::string& relative) const;
  void WriteFile(const std::string& relative, const std::string& content, mode_t mode = 0644);
  std::string ReadFile(const std::string& relative) const;
  void MakeDir(const std::string& relative, mode_t mode = 0755);
  void MakeLink(const std::string& target, const std::string& relative);
  void SetXattr(const std::string& relative, const std::string& name, const std::string& value);
  // Every xattr of the node itself, by name.
  std::map<std::string, std::string> Xattrs(const std::string& relative) const;
  bool Exists(const std::string& relative) const;
  struct stat Lstat(const std::string& relative) const;
  std::string LinkText(const std::string& relative) const;
  // The sorted names in a directory.
  std::vector<std::string> List(const std::string& relative) const;
  // The names in a directory in the order the file system gives them, which is the order the
  // copier's walk visits them in.
  std::vector<std::string> WalkOrder(const std::string& relative) const;
  // The lines of each entry of a directory joined in walk order; every entry must have some.
  std::string InWalkOrder(const std::string& relative,
                          const std::map<std::string, std::string>& lines) const;
  // One line per node below relative: path, type, mode, owner, content or link text, xattrs.
  std::string Describe(const std::string& relative) const;
  void SetTimes(const std::string& relative, struct timespec atime, struct timespec mtime);
  void Chown(const std::string& relative, uid_t uid, gid_t gid);
};

struct BindOf {
  std::string source;  // the directory that a bind mount shows again
};

// A fresh file system of the given type ("tmpfs", "ramfs"), mounted with the given options on a
// new directory at path for the life of the object, or a bind mount of another directory there;
// Mounted() is false where this machine does not allow mounting. Declare it inside the test, so
// that it is unmounted before the test's directory is removed.
class ScopedMount {
 public:
  ScopedMount(const std::string& path, const char* type, const char* options = "mode=0755");
  // The directory bind.source mounted again on the new directory at path.
  ScopedMount(const std::string& path, const BindOf& bind);
  ~ScopedMount();
  ScopedMount(const ScopedMount&) = delete;
  ScopedMount& operator=(const ScopedMount&) = delete;

  bool Mounted() const { return mounted_; }

 private:
  std::string path_;
  bool mounted_ = false;
};

}  // namespace zelnor::test
