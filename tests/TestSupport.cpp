/*
 * Runs a program as a child process under chosen limits and identity, captures what it prints and
 * how it ends, and gives tests a scratch directory to build and inspect file trees in. A run
 * passes from the fixture through runProgram, which forks, lets startChild set up the child and
 * exec, drains both pipes to their end and only then reaps it. Fixture helpers resolve relative
 * names against dir_, which SetUp makes and TearDown removes. The remaining classes are guards:
 * what a constructor or first use puts in place, such as a FIFO, a mount or an environment
 * variable, the destructor takes back.
 */
#include "TestSupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

// POSIX leaves it to the program to declare this; runProgram copies it at each run, so a setenv
// made by NoLeakCheck reaches the children started after it.
extern char** environ;

namespace zelnor::test {

const char* const kUsage =
    "Usage: Zelnor [OPTION]... SOURCE DEST\n"
    "   or  Zelnor [OPTION]... SOURCE... DIRECTORY\n\n"
    "   -a  archive:    same as -dpr\n"
    "   -b  backup:     backup existing destinations.\n"
    "   -d  dereference:preserve links\n"
    "   -f  force:      remove existing destinations. no prompt\n"
    "   -h  help:       print this message\n"
    "   -p  preserve:   preserve creation time etc\n"
    "   -r  recursive:  copy recursively. If -d is not specified, symbolic\n"
    "                   links will be replaced by files they point\n"
    "   -u  update:     copy only older or brand new files\n"
    "   -v  verbose:    explain what is being done\n"
    "   --help          print this message\n";

// For path f and ENOENT this gives "zelnor: f: No such file or directory" and a newline. The text
// comes from strerror, so it follows the locale of the test process.
std::string reason(const std::string& path, int error) {
  return "zelnor: " + path + ": " + std::strerror(error) + "\n";
}

// Characters other than letters and digits end a word and drop out, and the first character of
// each word is raised: "copy two-files" gives "CopyTwoFiles". The rest of a word keeps its case.
std::string rowName(std::string_view words) {
  std::string name;
  bool wordStarts = true;
  for (char c : words) {
    bool alnum = std::isalnum(static_cast<unsigned char>(c));
    if (alnum) name += wordStarts ? static_cast<char>(std::toupper(c)) : c;
    wordStarts = !alnum;
  }
  return name;
}

// Makes one word per argument and joins them with underscores: {"-a", "src/", "dst"} gives
// "Archive_srcSlash_dst". The table is searched first, so "--" becomes DoubleDash and does not
// fall into the long option branch, which would leave a bare "Long".
std::string argsName(const std::vector<std::string>& args) {
  static const std::map<std::string, std::string> kOptions = {
      {"-a", "Archive"}, {"-b", "Backup"},     {"-d", "Links"},     {"-f", "Force"},
      {"-h", "Help"},    {"-p", "Preserve"},   {"-r", "Recursive"}, {"-u", "Update"},
      {"-v", "Verbose"}, {"--", "DoubleDash"}, {".", "Dot"},        {"..", "DotDot"}};
  std::string name;
  for (const std::string& arg : args) {
    auto known = kOptions.find(arg);
    std::string word;
    if (known != kOptions.end()) {
      word = known->second;
    } else if (arg.starts_with("--")) {
      word = "Long" + rowName(arg.substr(2));
    } else if (arg.starts_with("-")) {
      // Bundled options come here, since the table holds single ones: "-dpr" gives "OptionsDpr".
      word = "Options" + rowName(arg.substr(1));
    } else {
      // An operand with a letter or digit keeps just those characters, so "a/b" gives "ab". One
      // with none would end up blank, so its dots and slashes are spelled out: "/" gives "Slash".
      bool letters = std::any_of(arg.begin(), arg.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c));
      });
      for (char c : arg) {
        if (std::isalnum(static_cast<unsigned char>(c))) word += c;
        if (!letters) word += c == '.' ? "Dot" : c == '/' ? "Slash" : "";
      }
      // A trailing slash is kept in the name, so that "dir/" and "dir" stay apart.
      if (letters && arg.size() > 1 && arg.ends_with('/')) word += "Slash";
    }
    name += (name.empty() ? "" : "_") + word;
  }
  return name.empty() ? "NoArguments" : name;
}

bool runsAsRoot() { return geteuid() == 0; }

const std::string& zelnorBinary() {
  static const std::string path = ZELNOR_BINARY;
  return path;
}

namespace {

// Reads both pipes at once: if one were read to its end first, a child that filled the other would
// block in its write and never finish. The caller must have closed its own write ends, or end of
// file never comes.
void drain(int outFd, int errFd, RunResult* result) {
  struct pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  std::string* sinks[2] = {&result->out, &result->err};
  int open = 2;
  char buffer[65536];
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // POLLHUP and POLLERR count as well, because a pipe whose writers have gone may report no
      // POLLIN, and only the read that returns 0 retires it.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // poll skips negative descriptors, so a finished pipe stays in the array without waking
        // the loop again. The caller still closes the real descriptor.
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

// The child's side of runProgram: argv and envp were made before the fork, because a child of a
// process with other threads (a FeedingFifo's writer) must not allocate: another thread may have
// held the allocator's lock at the fork, and the child would wait for it forever.
[[noreturn]] void startChild(int program, char* const* argv, char* const* envp,
                             const RunOptions& options, int out, int err) {
  // The copies dup2 makes on 1 and 2 lack the close-on-exec flag the pipe ends carry, so these two
  // survive the exec while the originals close. Failed setup below exits with 126, a failed exec
  // with 127.
  dup2(out, 1);
  dup2(options.errToOut ? out : err, 2);
  if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
  // RLIM_INFINITY here, and 0 for the descriptor limit, mean that the inherited limit stays.
  struct rlimit limit = {options.fileSizeLimit, options.fileSizeLimit};
  if (options.fileSizeLimit != RLIM_INFINITY && setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
  // The hard limit too: the copier raises its soft limit to the hard one.
  struct rlimit descriptors = {options.descriptorLimit, options.descriptorLimit};
  if (options.descriptorLimit != 0 && setrlimit(RLIMIT_NOFILE, &descriptors) != 0) _exit(126);
  // Picks the lowest processor the process may already use, as CPU 0 may be outside its set: with
  // 2 and 3 allowed, the child is pinned to 2. The search ends because a successful call returns a
  // set that is not empty.
  if (options.oneCpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
      int first = 0;
      while (!CPU_ISSET(first, &set)) ++first;
      CPU_ZERO(&set);
      CPU_SET(first, &set);
      if (sched_setaffinity(0, sizeof set, &set) != 0) _exit(126);
    }
  }
  // Groups go first and the user last: once setuid has given up root, setgroups and setgid would
  // be refused. A gid of 0 means the group with the same number as the uid.
  if (options.uid != 0) {
    if (setgroups(0, nullptr) != 0 || setgid(options.gid ? options.gid : options.uid) != 0 ||
        setuid(options.uid) != 0)
      _exit(126);
  }
  if (options.timeLimit != 0) alarm(options.timeLimit);  // the alarm outlives the exec
  fexecve(program, argv, envp);
  _exit(127);
}

// Makes every directory of a tree the test user owns listable and writable, so that a tree a
// test left read-only (as an ordinary user, who has no override) can be removed.
void openUp(const std::string& path) {
  struct stat st;
  // lstat, not stat: a symbolic link is left alone, so the chmod cannot follow it out of the tree.
  if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  (void)chmod(path.c_str(), 0700);  // not the user's: the removal below reports it
  DIR* dir = opendir(path.c_str());
  if (!dir) return;
  while (struct dirent* entry = readdir(dir))
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
      openUp(path + "/" + entry->d_name);
  closedir(dir);
}

}  // namespace

// Returns once both output pipes are at their end and the child is reaped. That end comes when the
// last holder of a write end closes it, so a descendant that keeps its output open delays the
// return too.
RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const RunOptions& options) {
  RunResult result;
  // Opened as root, so that an unprivileged child can run a binary it could not reach by path.
  int binary = open(program.c_str(), O_RDONLY);
  if (binary < 0) {
    ADD_FAILURE() << "cannot open " << program << ": " << std::strerror(errno);
    return result;
  }
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return result;
  }
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  for (const std::string& extra : options.env) env.push_back(extra);
  std::vector<char*> argp, envp;
  // Pointers are taken only after both vectors have stopped growing: a reallocation would move the
  // strings and leave these dangling. The null at the end of each list is what exec stops at.
  for (std::string& a : argv) argp.push_back(a.data());
  argp.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) startChild(binary, argp.data(), envp.data(), options, out[1], err[1]);
  close(binary);
  // The parent's write ends must go before the drain, which would otherwise wait for an end of
  // file that its own descriptors hold back.
  close(out[1]);
  close(err[1]);
  drain(out[0], err[0], &result);
  close(out[0]);
  close(err[0]);
  int status = 0;
  // A signal handled by the test process can interrupt the wait, which is then taken up again.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

RunResult runZelnor(const std::vector<std::string>& args, const RunOptions& options) {
  return runProgram(zelnorBinary(), args, options);
}

ReadableCopy::~ReadableCopy() {
  if (dir_.empty()) return;
  std::error_code error;
  std::filesystem::remove_all(dir_, error);  // a copy left in the temporary directory harms none
}

// Copies on the first call and returns the same path afterwards. On failure it remembers the
// original path, so the failure is reported once and later calls do not try again.
const std::string& ReadableCopy::Path() {
  if (!path_.empty()) return path_;
  char pattern[] = "/tmp/zelnor-public-XXXXXX";
  if (!mkdtemp(pattern)) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    return path_ = original_;
  }
  // Set before the copy is tried, so the destructor removes the directory even when the copy
  // fails.
  dir_ = pattern;
  std::string copy = dir_ + "/" + std::filesystem::path(original_).filename().string();
  std::error_code error;
  std::filesystem::copy_file(original_, copy, error);
  // mkdtemp makes the directory 0700; without the wider mode another user could not reach the copy
  // inside it.
  if (error || chmod(dir_.c_str(), 0755) != 0 || chmod(copy.c_str(), 0755) != 0) {
    ADD_FAILURE() << "cannot copy " << original_ << " to " << copy << ": " << error.message();
    return path_ = original_;
  }
  return path_ = copy;
}

// The writer thread blocks in its open until a reader comes, which is why it cannot run in the
// test's own thread. If mkfifo fails no thread starts, and the destructor then has nothing to do.
FeedingFifo::FeedingFifo(const std::string& path) : path_(path) {
  if (mkfifo(path.c_str(), 0644) != 0) {
    ADD_FAILURE() << "mkfifo " << path << ": " << std::strerror(errno);
    return;
  }
  writer_ = std::thread([path] {
    // A reader that only opened the FIFO to look at it may be gone before the write: the write
    // then fails with EPIPE instead of killing the test.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    // Short or failed: the reader then sees less, which the test reports.
    (void)!write(fd, kData, std::strlen(kData));
    close(fd);
  });
}

FeedingFifo::~FeedingFifo() {
  if (!writer_.joinable()) return;
  // Opening for reading releases a writer no reader ever came for, and O_NONBLOCK keeps this open
  // from waiting when the writer has already finished. Nothing is read here, so kData has to fit
  // in the pipe's buffer or the join would hang.
  int reader = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  writer_.join();  // before the reader closes, so that the write never meets a reader-less FIFO
  if (reader >= 0) close(reader);
  (void)unlink(path_.c_str());  // a test that removed it already has nothing left to clean
}

// Appends to the options already set, "a=1" becoming "a=1:detect_leaks=0", as the later setting
// wins. The old value is copied, since setenv may invalidate what getenv returned, and had_ tells
// an unset variable from an empty one when it is restored.
NoLeakCheck::NoLeakCheck() {
  const char* options = getenv("ASAN_OPTIONS");
  had_ = options != nullptr;
  if (had_) old_ = options;
  std::string merged = had_ && !old_.empty() ? old_ + ":" : "";
  EXPECT_EQ(setenv("ASAN_OPTIONS", (merged + "detect_leaks=0").c_str(), 1), 0);
}

NoLeakCheck::~NoLeakCheck() {
  EXPECT_EQ(had_ ? setenv("ASAN_OPTIONS", old_.c_str(), 1) : unsetenv("ASAN_OPTIONS"), 0);
}

void TemporaryDirectoryTest::SetUp() {
  char pattern[] = "/tmp/zelnor-test-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  dir_ = pattern;
  // mkdtemp gives 0700, which would stop a child run under another uid from entering its working
  // directory.
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
}

// A plain removal comes first; only if it fails are the directories opened up and the removal
// tried again. An empty dir_ means SetUp got no directory.
void TemporaryDirectoryTest::TearDown() {
  if (dir_.empty()) return;
  std::error_code error;
  std::filesystem::remove_all(dir_, error);
  if (!error) return;
  openUp(dir_);
  std::filesystem::remove_all(dir_, error);
  EXPECT_FALSE(error) << "cannot remove " << dir_ << ": " << error.message();
}

// Defaulting to dir_ makes relative arguments name the same files as the helpers do through Path.
RunResult ZelnorTest::Run(const std::vector<std::string>& args, RunOptions options) {
  if (options.cwd.empty()) options.cwd = dir_;
  return runZelnor(args, options);
}

// Absolute paths pass unchanged, so helpers also take full paths, such as those a directory
// iterator yields.
std::string ZelnorTest::Path(const std::string& relative) const {
  return relative.starts_with('/') ? relative : dir_ + "/" + relative;
}

void ZelnorTest::WriteFile(const std::string& relative, const std::string& content, mode_t mode) {
  std::string path = Path(relative);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
  ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  // The mode given to open is cut by the umask and ignored for an existing file, so it is set
  // again here. It comes after the write because writing can clear set-user-ID and set-group-ID
  // bits.
  ASSERT_EQ(fchmod(fd, mode), 0);
  ASSERT_EQ(close(fd), 0);
}

// A file that cannot be opened reads as an empty string, just like an empty file; use Exists to
// tell them apart.
std::string ZelnorTest::ReadFile(const std::string& relative) const {
  std::ifstream in(Path(relative), std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void ZelnorTest::MakeDir(const std::string& relative, mode_t mode) {
  std::string path = Path(relative);
  ASSERT_EQ(mkdir(path.c_str(), mode), 0) << path << ": " << std::strerror(errno);
  // mkdir's mode is subject to the umask; this sets it exactly.
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

void ZelnorTest::MakeLink(const std::string& target, const std::string& relative) {
  ASSERT_EQ(symlink(target.c_str(), Path(relative).c_str()), 0) << std::strerror(errno);
}

void ZelnorTest::SetXattr(const std::string& relative, const std::string& name,
                          const std::string& value) {
  ASSERT_EQ(lsetxattr(Path(relative).c_str(), name.c_str(), value.data(), value.size(), 0), 0)
      << name << ": " << std::strerror(errno);
}

// Reads the attributes of a link itself, not of its target. A failed listing gives an empty map,
// and an attribute that cannot be read appears with an empty value.
std::map<std::string, std::string> ZelnorTest::Xattrs(const std::string& relative) const {
  std::map<std::string, std::string> result;
  std::string path = Path(relative);
  std::vector<char> names(65536);
  ssize_t size = llistxattr(path.c_str(), names.data(), names.size());
  // The list is a run of names each ended by a NUL: for "user.a" and "user.b" size is 14 and at
  // goes 0, 7, 14. A size of -1 skips the loop.
  for (ssize_t at = 0; at < size; at += static_cast<ssize_t>(std::strlen(&names[at])) + 1) {
    std::string value(65536, '\0');
    ssize_t got = lgetxattr(path.c_str(), &names[at], value.data(), value.size());
    value.resize(got < 0 ? 0 : static_cast<size_t>(got));
    result[&names[at]] = value;
  }
  return result;
}

// Does not follow links, so a dangling symbolic link exists.
bool ZelnorTest::Exists(const std::string& relative) const {
  struct stat st;
  return lstat(Path(relative).c_str(), &st) == 0;
}

// On failure the test is marked failed but goes on with an all-zero struct, as ASSERT macros
// cannot be used in a function that returns a value.
struct stat ZelnorTest::Lstat(const std::string& relative) const {
  struct stat st = {};
  EXPECT_EQ(lstat(Path(relative).c_str(), &st), 0) << relative << ": " << std::strerror(errno);
  return st;
}

std::string ZelnorTest::LinkText(const std::string& relative) const {
  std::string text(8192, '\0');
  ssize_t n = readlink(Path(relative).c_str(), text.data(), text.size());
  // readlink adds no terminating NUL, so the length comes from its result; a path that is no link
  // gives an empty string.
  text.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return text;
}

// Joins the line of each entry in the order the directory lists them, for output whose order the
// file system decides. Equal counts plus a line found for every name show that lines covers
// exactly the entries present.
std::string ZelnorTest::InWalkOrder(const std::string& relative,
                                    const std::map<std::string, std::string>& lines) const {
  std::string out;
  std::vector<std::string> names = WalkOrder(relative);
  EXPECT_EQ(names.size(), lines.size()) << relative;
  for (const std::string& name : names) {
    auto found = lines.find(name);
    EXPECT_NE(found, lines.end()) << name;
    if (found != lines.end()) out += found->second;
  }
  return out;
}

// Unsorted, as readdir yields it, and not recursive. A directory that cannot be opened looks
// empty.
std::vector<std::string> ZelnorTest::WalkOrder(const std::string& relative) const {
  std::vector<std::string> names;
  if (DIR* dir = opendir(Path(relative).c_str())) {
    while (struct dirent* entry = readdir(dir))
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
        names.push_back(entry->d_name);
    closedir(dir);
  }
  return names;
}

std::vector<std::string> ZelnorTest::List(const std::string& relative) const {
  std::vector<std::string> names = WalkOrder(relative);
  std::sort(names.begin(), names.end());
  return names;
}

// Writes one line per entry, such as "f 100644 0:0 data=hi", and descends in sorted order, so the
// result does not depend on the file system's order. Times and link counts are left out. Each line
// begins with the path as given, so descriptions of equal trees under different names differ.
std::string ZelnorTest::Describe(const std::string& relative) const {
  std::ostringstream out;
  struct stat st = Lstat(relative);
  out << relative << " " << std::oct << (st.st_mode & 0177777) << std::dec << " " << st.st_uid
      << ":" << st.st_gid;
  if (S_ISREG(st.st_mode)) out << " data=" << ReadFile(relative);
  if (S_ISLNK(st.st_mode)) out << " -> " << LinkText(relative);
  for (const auto& [name, value] : Xattrs(relative)) out << " " << name << "=" << value;
  out << "\n";
  if (S_ISDIR(st.st_mode))
    for (const std::string& name : List(relative)) out << Describe(relative + "/" + name);
  return out.str();
}

// Sets a link's own times. Call it after the content is in place: a later write, or an entry added
// to a directory, moves mtime again.
void ZelnorTest::SetTimes(const std::string& relative, struct timespec atime,
                          struct timespec mtime) {
  struct timespec times[2] = {atime, mtime};
  ASSERT_EQ(utimensat(AT_FDCWD, Path(relative).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

void ZelnorTest::Chown(const std::string& relative, uid_t uid, gid_t gid) {
  ASSERT_EQ(lchown(Path(relative).c_str(), uid, gid), 0);
}

// A failed mkdir fails the test, but a refused mount is only recorded in mounted_.
ScopedMount::ScopedMount(const std::string& path, const char* type, const char* options)
    : path_(path) {
  if (mkdir(path.c_str(), 0755) != 0) {
    ADD_FAILURE() << "mkdir " << path << ": " << std::strerror(errno);
    return;
  }
  mounted_ = mount(type, path.c_str(), type, 0, options) == 0;
}

ScopedMount::ScopedMount(const std::string& path, const BindOf& bind) : path_(path) {
  if (mkdir(path.c_str(), 0755) != 0) {
    ADD_FAILURE() << "mkdir " << path << ": " << std::strerror(errno);
    return;
  }
  mounted_ = mount(bind.source.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

// Detaching works even while something still uses the mount. It has to happen before TearDown:
// with a bind mount still in place, removing the tree would delete the source's files through it.
// The mount point itself is left for that removal.
ScopedMount::~ScopedMount() {
  if (mounted_ && umount2(path_.c_str(), MNT_DETACH) != 0)
    ADD_FAILURE() << "umount " << path_ << ": " << std::strerror(errno);
}

}  // namespace zelnor::test
