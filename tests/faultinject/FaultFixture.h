// The fixture of the tests that run zelnor under the fault-injection library (FaultInject.cpp):
// the environment that loads it with a list of faults, and a way to start zelnor without
// waiting for it, so that a test can act while a "stop" fault holds it still.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace zelnor::test {

class FaultFixture : public ZelnorTest {
 protected:
  void SetUp() override {
    ZelnorTest::SetUp();
    // A sanitized zelnor refuses to start when a preloaded library comes before its runtime.
    // Set here, in the environment every child inherits, because a second ASAN_OPTIONS in
    // RunOptions.env would come after the one already there and go unread.
    const char* options = getenv("ASAN_OPTIONS");
    std::string merged = options && *options ? std::string(options) + ":" : "";
    ASSERT_EQ(setenv("ASAN_OPTIONS", (merged + "verify_asan_link_order=0").c_str(), 1), 0);
  }

  // Runs zelnor with the faults given as in ZELNOR_FAULT.
  static RunOptions Faults(const std::string& faults, RunOptions options = {}) {
    static ReadableCopy library(ZELNOR_FAULT_LIBRARY);
    options.env.push_back("LD_PRELOAD=" + library.Path());
    options.env.push_back("ZELNOR_FAULT=" + faults);
    return options;
  }

  // Starts zelnor in cwd, under the faults if any are given, with descriptorLimit as its soft
  // and hard open-file limit if given and the signals ignored ignored (as nohup does); its
  // standard output and error go to the files output + ".out" and output + ".err" when output is
  // given, else nowhere. -1 on failure. Between fork and exec the child allocates nothing, so
  // other threads of the test may run meanwhile.
  static pid_t Start(const std::vector<std::string>& args, const std::string& cwd,
                     const std::string& faults = "", rlim_t descriptorLimit = 0,
                     const std::vector<int>& ignored = {}, const std::string& output = "") {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    if (!faults.empty())
      for (const std::string& extra : Faults(faults).env) env.push_back(extra);
    std::vector<std::string> argv = {zelnorBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> argp, envp;
    for (std::string& a : argv) argp.push_back(a.data());
    argp.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string outPath = output.empty() ? "/dev/null" : output + ".out";
    const std::string errPath = output.empty() ? "/dev/null" : output + ".err";
    pid_t pid = fork();
    if (pid == 0) {
      int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 || chdir(cwd.c_str()) != 0)
        _exit(126);
      struct rlimit limit = {descriptorLimit, descriptorLimit};
      if (descriptorLimit != 0 && setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(126);
      struct sigaction ignore = {};
      ignore.sa_handler = SIG_IGN;
      for (int signal : ignored)
        if (sigaction(signal, &ignore, nullptr) != 0) _exit(126);
      execve(argp[0], argp.data(), envp.data());
      _exit(127);
    }
    return pid;
  }

  // Waits for the child to stop or end, as waitpid reports it; a child that does neither for a
  // minute is killed, and the test fails.
  static int Wait(pid_t pid) {
    for (int attempt = 0; attempt < 6000; ++attempt) {
      int status = 0;
      pid_t got = waitpid(pid, &status, WUNTRACED | WNOHANG);
      if (got == pid) return status;
      if (got < 0 && errno != EINTR) break;
      usleep(10000);
    }
    ADD_FAILURE() << "zelnor neither stopped nor ended";
    (void)kill(pid, SIGKILL);
    int status = 0;
    (void)waitpid(pid, &status, 0);
    return status;
  }
};

}  // namespace zelnor::test
