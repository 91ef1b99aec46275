// --progress: a summary on standard error when it is no terminal; on a terminal a line redrawn in
// place that never tears a message line, then the summary. Standard output is byte for byte what
// it is without --progress.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "faultinject/FaultFixture.h"

extern char** environ;

namespace zelnor::test {
namespace {

// The summary line with its duration and rate left open.
std::string summaryPattern(const std::string& counts, const std::string& failed = "") {
  return "zelnor: " + counts + " in [0-9]+\\.[0-9] s \\([0-9.]+ (B|KiB|MiB|GiB)/s\\)" + failed +
         "\n";
}

struct SummaryCase {
  const char* what;
  std::vector<std::string> args;  // --progress is added in front
  int status;
  std::string summary;  // a regular expression
  std::string reasons;  // the failures' reasons before it, exactly
};

void PrintTo(const SummaryCase& c, std::ostream* out) { *out << c.what; }

const SummaryCase kSummaryCases[] = {
    {"a tree, its dangling link failing",
     {"-r", "-v", "src", "dst"},
     1,
     summaryPattern("3 files, 3\\.0 KiB", ", 1 failed"),
     reason("src/dangling", ENOENT)},
    {"a tree, links as links", {"-a", "-v", "src", "dst"}, 0, summaryPattern("3 files, 3\\.0 KiB")},
    {"files and a tree",
     {"-r", "one", "src", "one", "dst"},
     1,
     summaryPattern("5 files, 3\\.0 KiB", ", 1 failed"),
     reason("src/dangling", ENOENT)},
    {"a directory without -r",
     {"-v", "plain", "dst"},
     1,
     summaryPattern("1 file, 0 B", ", 1 failed")},
};

class SummaryTest : public FaultFixture, public ::testing::WithParamInterface<SummaryCase> {};

TEST_P(SummaryTest, PrintsOnlyASummaryWhenStandardErrorIsNoTerminal) {
  const SummaryCase& c = GetParam();
  MakeDir("src");
  WriteFile("src/a", std::string(1000, 'a'));
  MakeDir("src/sub");
  WriteFile("src/sub/b", std::string(2048, 'b'));
  MakeLink("nowhere", "src/dangling");
  WriteFile("one", "1");
  MakeDir("plain");
  MakeDir("dst");
  RunResult plain = Run(c.args);
  const std::string copied = Describe("dst");
  std::filesystem::remove_all(Path("dst"));
  MakeDir("dst");
  std::vector<std::string> args = c.args;
  args.insert(args.begin(), "--progress");
  RunResult result = Run(args);
  EXPECT_EQ(result.status, c.status);
  EXPECT_EQ(plain.status, c.status);
  EXPECT_EQ(result.out, plain.out);
  EXPECT_EQ(result.err.substr(0, c.reasons.size()), c.reasons);
  EXPECT_TRUE(std::regex_match(result.err.substr(c.reasons.size()), std::regex(c.summary)))
      << result.err;
  EXPECT_EQ(Describe("dst"), copied);
}

INSTANTIATE_TEST_SUITE_P(Runs, SummaryTest, ::testing::ValuesIn(kSummaryCases),
                         [](const ::testing::TestParamInfo<SummaryCase>& info) {
                           return rowName(info.param.what);
                         });

// What a run wrote to the terminal, and to standard output when that was a pipe.
struct TerminalRun {
  int status = -1;
  std::string terminal;
  std::string out;
};

constexpr unsigned short kColumns = 40;

// Runs zelnor with standard error on a terminal of kColumns columns that translates nothing,
// standard output on it too or on a pipe. Each time the copier stops itself, it is left stopped
// for longer than the progress line waits between redraws and then continued, so that the line
// is due the moment it goes on.
TerminalRun runOnTerminal(const std::vector<std::string>& args, const std::string& cwd,
                          const RunOptions& options, bool outOnTerminal) {
  TerminalRun run;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return run;
  }
  std::vector<std::string> argv = {zelnorBinary()}, env;
  argv.insert(argv.end(), args.begin(), args.end());
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.insert(env.end(), options.env.begin(), options.env.end());
  std::vector<char*> argp, envp;
  for (std::string& a : argv) argp.push_back(a.data());
  argp.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  struct termios raw;
  cfmakeraw(&raw);
  struct winsize size = {};
  size.ws_col = kColumns;
  size.ws_row = 24;
  int terminal = -1;
  pid_t pid = forkpty(&terminal, nullptr, &raw, &size);
  if (pid == 0) {
    if ((!outOnTerminal && dup2(out[1], 1) < 0) || chdir(cwd.c_str()) != 0) _exit(126);
    execve(argp[0], argp.data(), envp.data());
    _exit(127);
  }
  close(out[1]);
  if (pid < 0) {
    ADD_FAILURE() << "forkpty: " << std::strerror(errno);
    close(out[0]);
    return run;
  }
  struct pollfd fds[2] = {{terminal, POLLIN, 0}, {out[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.terminal, &run.out};
  bool exited = false;
  // A copier that hangs is killed after a minute, and the test fails.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "zelnor did not end";
      (void)kill(pid, SIGKILL);  // its end closes the terminal and the pipe
      deadline = std::chrono::steady_clock::time_point::max();
    }
    if (poll(fds, 2, 10) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[4096];
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;  // on Linux a terminal whose other side is closed reads EIO
      }
    }
    int status = 0;
    if (!exited && waitpid(pid, &status, WNOHANG | WUNTRACED) == pid) {
      if (WIFSTOPPED(status)) {
        usleep(400000);
        (void)kill(pid, SIGCONT);  // a copier gone meanwhile fails the test below
      } else {
        exited = true;
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
    }
  }
  close(terminal);
  close(out[0]);
  int status = 0;
  if (!exited && waitpid(pid, &status, 0) == pid)
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// The lines a terminal shows after the bytes, each new line starting at column 0 as it does on
// a terminal that turns "\n" into "\r\n"; every piece of text that the status line printed in
// place (after a clearing, before the next line or clearing) goes to drawn.
std::vector<std::string> screenOf(const std::string& bytes, std::vector<std::string>* drawn) {
  std::vector<std::string> lines;
  std::string line;
  size_t column = 0;
  for (size_t at = 0; at < bytes.size(); ++at) {
    char c = bytes[at];
    if (bytes.compare(at, 3, "\033[K") == 0) {
      line.resize(column);
      at += 2;
    } else if (c == '\r') {
      if (column > 0 && !line.empty()) drawn->push_back(line);
      column = 0;
    } else if (c == '\n') {
      lines.push_back(line);
      line.clear();
      column = 0;
    } else {
      if (column < line.size()) {
        line[column] = c;
      } else {
        line.push_back(c);
      }
      ++column;
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

// Where standard output goes while standard error is the terminal.
struct TerminalCase {
  const char* what;
  bool outOnTerminal;
};

void PrintTo(const TerminalCase& c, std::ostream* out) { *out << c.what; }

class TerminalTest : public FaultFixture, public ::testing::WithParamInterface<TerminalCase> {};

TEST_P(TerminalTest, RedrawsItsLineOnATerminalWithoutTearingAMessage) {
  const bool outOnTerminal = GetParam().outOnTerminal;
  constexpr int kFiles = 600;
  MakeDir("src");
  for (int i = 0; i < kFiles; ++i) WriteFile("src/f" + std::to_string(i), std::string(100, 'x'));
  MakeDir("dst");
  const std::vector<std::string> args = {"-r", "-v", "src", "dst"};
  RunResult plain = Run(args);
  ASSERT_EQ(plain.status, 0);
  const std::string copied = Describe("dst");
  std::filesystem::remove_all(Path("dst"));
  MakeDir("dst");
  const std::string summary = summaryPattern(std::to_string(kFiles) + " files, 58\\.6 KiB");
  std::vector<std::string> progress = args;
  progress.insert(progress.begin(), "--progress");
  // Stopped twice among the copies (each file takes a few opens): each time the line is
  // redrawn while messages go on.
  TerminalRun run =
      runOnTerminal(progress, dir_, Faults("open:500:stop,open:1000:stop"), outOnTerminal);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(Describe("dst"), copied);
  std::vector<std::string> drawn;
  std::vector<std::string> screen = screenOf(run.terminal, &drawn);
  std::vector<std::string> expected =
      outOnTerminal ? linesOf(plain.out) : std::vector<std::string>{};
  EXPECT_EQ(run.out, outOnTerminal ? "" : plain.out);
  ASSERT_FALSE(screen.empty());
  EXPECT_TRUE(std::regex_match(screen.back() + "\n", std::regex(summary))) << screen.back();
  screen.pop_back();
  EXPECT_EQ(screen, expected);
  EXPECT_FALSE(drawn.empty()) << "no progress line was drawn";
  for (const std::string& line : drawn) {
    EXPECT_TRUE(std::regex_search(line, std::regex("^[0-9]+/[0-9]+\\+? files, "))) << line;
    EXPECT_LT(line.size(), kColumns) << line;
  }
}

INSTANTIATE_TEST_SUITE_P(Outputs, TerminalTest,
                         ::testing::Values(TerminalCase{"standard output on the terminal", true},
                                           TerminalCase{"standard output on a pipe", false}),
                         [](const ::testing::TestParamInfo<TerminalCase>& info) {
                           return rowName(info.param.what);
                         });

struct SlowCopyCase {
  const char* what;
  size_t size;
  const char* faults;  // each piece of the data waits half a second
  const char* total;   // as the line shows it
};

void PrintTo(const SlowCopyCase& c, std::ostream* out) { *out << c.what; }

const SlowCopyCase kSlowCopyCases[] = {
    {"in the kernel", 72 * 1024 * 1024 + 1, "?ficlone:1+:EOPNOTSUPP,copy_file_range:1+:slow",
     "72\\.0 MiB"},
    {"through the buffer", 3000001, "?ficlone:1+:EOPNOTSUPP,copy_file_range:1+:EXDEV,write:1+:slow",
     "2\\.9 MiB"},
};

class SlowCopyTest : public FaultFixture, public ::testing::WithParamInterface<SlowCopyCase> {};

// Onto a slow destination the bytes of a large file count as they are copied, so the line shows
// them moving while the file is not done yet.
TEST_P(SlowCopyTest, CountsTheBytesOfALargeFileAsTheyAreCopied) {
  const SlowCopyCase& c = GetParam();
  WriteFile("big", std::string(c.size, 'b'));
  TerminalRun run = runOnTerminal({"--progress", "big", "copy"}, dir_, Faults(c.faults), false);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(Lstat("copy").st_size, static_cast<off_t>(c.size));
  std::vector<std::string> drawn;
  std::vector<std::string> screen = screenOf(run.terminal, &drawn);
  ASSERT_EQ(screen.size(), 1u) << run.terminal;
  EXPECT_TRUE(std::regex_match(screen.back() + "\n",
                               std::regex(summaryPattern("1 file, " + std::string(c.total)))))
      << screen.back();
  const std::regex moving("^0/1 files, [0-9.]+ (KiB|MiB)/" + std::string(c.total) + ", ");
  EXPECT_TRUE(std::any_of(drawn.begin(), drawn.end(),
                          [&](const std::string& line) { return std::regex_search(line, moving); }))
      << "no line showed bytes copied before the file was done:\n"
      << ::testing::PrintToString(drawn);
}

INSTANTIATE_TEST_SUITE_P(Paths, SlowCopyTest, ::testing::ValuesIn(kSlowCopyCases),
                         [](const ::testing::TestParamInfo<SlowCopyCase>& info) {
                           return rowName(info.param.what);
                         });

}  // namespace
}  // namespace zelnor::test
