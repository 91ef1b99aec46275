// The order of a run's messages driven from several threads: slots reserved in one order and
// filled in another are written out in the order they were reserved (a failure's reason with its
// message), each as soon as every slot before it is done, and a job that hands on the rest of its
// work keeps its messages before the rest's.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Messages.h"

namespace zelnor {
namespace {

// Writes out what every stream holds; a stream that fails shows in what the test reads.
void flushAll() { (void)std::fflush(nullptr); }

// An unnamed file that stands for a standard stream during a test, so that what has been
// written out can be read at any moment.
class StreamFile {
 public:
  explicit StreamFile(int fd) : fd_(fd), file_(std::tmpfile()), saved_(dup(fd)) {
    flushAll();  // what was printed before goes where it was meant to
    EXPECT_NE(file_, nullptr);
    EXPECT_GE(saved_, 0);
    if (file_) {
      EXPECT_EQ(dup2(fileno(file_), fd_), fd_);
    }
  }
  ~StreamFile() {
    flushAll();
    if (saved_ >= 0) {
      EXPECT_EQ(dup2(saved_, fd_), fd_);
      close(saved_);
    }
    if (file_) std::fclose(file_);
  }
  StreamFile(const StreamFile&) = delete;
  StreamFile& operator=(const StreamFile&) = delete;

  std::string Written() const {
    flushAll();
    std::string text;
    char buffer[256];
    for (off_t at = 0; file_;) {
      ssize_t got = pread(fileno(file_), buffer, sizeof buffer, at);
      if (got <= 0) break;
      text.append(buffer, static_cast<size_t>(got));
      at += got;
    }
    return text;
  }

 private:
  int fd_;
  std::FILE* file_;
  int saved_;
};

// Standard output and error, each going to an unnamed file while this lives. Checks go after
// it, so that their failures reach the real output.
class Streams {
 public:
  // Everything written out to standard output so far.
  std::string Out() const { return out_.Written(); }
  // Everything written out to standard error so far.
  std::string Err() const { return err_.Written(); }

 private:
  StreamFile out_{STDOUT_FILENO};
  StreamFile err_{STDERR_FILENO};
};

TEST(MessageOrderTest, WritesSlotsFilledOutOfOrderInTheOrderTheyWereReserved) {
  std::string start, heldBack, heldBackReasons, afterFirst, out, reasons;
  {
    Streams streams;
    {
      MessageOrder order;
      say("before\n");
      MessageSlot* first = order.Reserve();
      MessageSlot* second = order.Reserve();
      say("walk\n");  // after both jobs, into the walk's own slot
      start = streams.Out();
      std::thread one([&] {
        PrintingInto printing(first);
        say("first 1\n");  // the first slot is written live
        std::thread two([&] {
          PrintingInto printing(second);
          sayFailure(ENOENT, "gone", "second\n");
        });
        two.join();
        heldBack = streams.Out();
        heldBackReasons = streams.Err();
        say("first 2\n");
      });
      one.join();
      afterFirst = streams.Out();
      say("end\n");
    }
    say("no run\n");  // the walk's thread prints straight out again
    out = streams.Out();
    reasons = streams.Err();
  }
  EXPECT_EQ(start, "before\n");
  EXPECT_EQ(heldBack, "before\nfirst 1\n");
  EXPECT_EQ(heldBackReasons, "");
  EXPECT_EQ(afterFirst, "before\nfirst 1\nfirst 2\nsecond\nwalk\n");
  EXPECT_EQ(out, "before\nfirst 1\nfirst 2\nsecond\nwalk\nend\nno run\n");
  EXPECT_EQ(reasons, "zelnor: gone: " + std::string(std::strerror(ENOENT)) + "\n");
}

TEST(MessageOrderTest, KeepsTheRestHandedOnAfterTheJobThatHandedItOn) {
  std::string beforeJobEnds, out;
  {
    Streams streams;
    MessageOrder order;
    MessageSlot* job = order.Reserve();
    say("walk\n");
    std::thread one([&] {
      PrintingInto printing(job);
      say("job 1\n");
      MessageSlot* rest = order.ReserveFollowing();
      std::thread two([&] {
        PrintingInto printing(rest);
        say("rest\n");
      });
      two.join();
      say("job 2\n");
      beforeJobEnds = streams.Out();
    });
    one.join();
    out = streams.Out();
  }
  EXPECT_EQ(beforeJobEnds, "job 1\njob 2\n");
  EXPECT_EQ(out, "job 1\njob 2\nrest\nwalk\n");
}

// Rounds of slots reserved by the walk and filled by several threads in the reverse of their
// order, each job handing on a rest of its own: the slots written out in one round are reserved
// again in the next, and every round still comes out in the walk's order.
TEST(MessageOrderTest, KeepsTheOrderWhileSlotsWrittenOutAreReservedAgain) {
  constexpr int kRounds = 4;
  constexpr int kJobs = 40;
  constexpr int kThreads = 4;
  std::string out, expected;
  {
    Streams streams;
    MessageOrder order;
    for (int round = 0; round < kRounds; ++round) {
      std::vector<MessageSlot*> slots;
      for (int job = 0; job < kJobs; ++job) {
        slots.push_back(order.Reserve());
        expected += "job " + std::to_string(round) + "." + std::to_string(job) + "\n" + "rest " +
                    std::to_string(round) + "." + std::to_string(job) + "\n";
      }
      say("walk %d\n", round);
      expected += "walk " + std::to_string(round) + "\n";
      std::vector<std::thread> threads;
      for (int first = 0; first < kThreads; ++first)
        threads.emplace_back([&, first] {
          for (int job = kJobs - 1 - first; job >= 0; job -= kThreads) {
            PrintingInto printing(slots[static_cast<size_t>(job)]);
            MessageSlot* rest = order.ReserveFollowing();
            {
              PrintingInto resting(rest);
              say("rest %d.%d\n", round, job);
            }
            say("job %d.%d\n", round, job);
          }
        });
      for (std::thread& thread : threads) thread.join();
    }
    out = streams.Out();
  }
  EXPECT_EQ(out, expected);
}

TEST(MessageOrderTest, PrintsStraightOutWithoutASlot) {
  std::string out;
  {
    Streams streams;
    MessageOrder order;
    std::thread worker([] {
      PrintingInto none(nullptr);
      say("worker\n");
    });
    worker.join();
    say("walk\n");
    out = streams.Out();
  }
  EXPECT_EQ(out, "worker\nwalk\n");
}

}  // namespace
}  // namespace zelnor
