// Listings read ahead of the walk: the walk gets each only for the very directory it was read
// from, unchanged since, never the first one (the walk is there before a worker), and what it
// passes is let go.
#include "ListingsAhead.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace zelnor {
namespace {

class ListingsAheadTest : public test::TemporaryDirectoryTest {
 protected:
  void SetUp() override {
    TemporaryDirectoryTest::SetUp();
    ASSERT_FALSE(HasFatalFailure());
    for (const char* name : {"a", "b", "c", "d", "e", "f"}) {
      std::filesystem::create_directory(dir_ + "/" + name);
      std::ofstream(dir_ + "/" + name + "/in-" + name) << name;
    }
    fd_ = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    close(fd_);
    TemporaryDirectoryTest::TearDown();
  }

  struct statx StatusOf(const char* name) {
    struct statx status;
    EXPECT_EQ(statx(fd_, name, AT_SYMLINK_NOFOLLOW, STATX_ALL, &status), 0);
    return status;
  }

  static std::set<std::string> NamesIn(const std::vector<char>& records) {
    std::set<std::string> names;
    for (size_t at = 0; at < records.size();) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(&records[at]);
      names.insert(entry->d_name);
      at += entry->d_reclen;
    }
    return names;
  }

  int fd_ = -1;
  std::atomic<size_t> held_{0};
  std::vector<char> buffer_ = std::vector<char>(32768);
};

TEST_F(ListingsAheadTest, TheWalkTakesOnlyWhatIsUnchanged) {
  {
    // An access time from before b was read, which reading it moves.
    const struct timespec times[2] = {{1000000000, 5}, {0, UTIME_OMIT}};
    ASSERT_EQ(utimensat(fd_, "b", times, AT_SYMLINK_NOFOLLOW), 0);
    ListingsAhead ahead(std::string("a\0b\0c\0d\0e\0f\0", 12), 6, held_);
    ASSERT_TRUE(ahead.WantsReader());
    EXPECT_FALSE(ahead.WantsReader());  // one reader at a time
    ahead.Read(fd_, buffer_.data(), buffer_.size());
    EXPECT_GT(held_.load(), 0u);

    std::ofstream(dir_ + "/d/added") << "x";  // d changes after it was read

    EXPECT_FALSE(ahead.Take("a", StatusOf("a")).has_value());  // first: never read ahead
    std::optional<ListingsAhead::Listing> b = ahead.Take("b", StatusOf("b"));
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(NamesIn(b->records), (std::set<std::string>{".", "..", "in-b"}));
    // The walk gets b as it would have found it before reading it itself.
    EXPECT_EQ(b->status.stx_atime.tv_sec, 1000000000);
    EXPECT_EQ(b->status.stx_atime.tv_nsec, 5u);
    // c is passed; d is no longer what was read.
    EXPECT_FALSE(ahead.Take("d", StatusOf("d")).has_value());
    // f was never read: a few at most wait.
    EXPECT_FALSE(ahead.Take("f", StatusOf("f")).has_value());
    EXPECT_EQ(held_.load(), 0u);
  }
  EXPECT_EQ(held_.load(), 0u);
}

TEST_F(ListingsAheadTest, AnotherDirectoryAtTheNameIsNotTakenForTheOneRead) {
  ListingsAhead ahead(std::string("a\0b\0", 4), 2, held_);
  ASSERT_TRUE(ahead.WantsReader());
  ahead.Read(fd_, buffer_.data(), buffer_.size());
  std::filesystem::rename(dir_ + "/b", dir_ + "/old-b");
  std::filesystem::create_directory(dir_ + "/b");
  EXPECT_FALSE(ahead.Take("b", StatusOf("b")).has_value());
  EXPECT_EQ(held_.load(), 0u);
}

TEST_F(ListingsAheadTest, WhatTheWalkNeverTakesIsLetGoWithTheList) {
  {
    ListingsAhead ahead(std::string("a\0b\0c\0", 6), 3, held_);
    ASSERT_TRUE(ahead.WantsReader());
    ahead.Read(fd_, buffer_.data(), buffer_.size());
    EXPECT_GT(held_.load(), 0u);
  }
  EXPECT_EQ(held_.load(), 0u);
}

}  // namespace
}  // namespace zelnor
