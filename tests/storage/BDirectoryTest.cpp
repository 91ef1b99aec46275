// A directory's listing read whole and adopted by another open of the same directory: the
// enumeration goes through exactly the adopted entries, across a rewind and a park, and reads
// nothing the directory gained since.
#include "storage/BDirectory.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace zelnor {
namespace {

class BDirectoryTest : public test::TemporaryDirectoryTest {
 protected:
  void SetUp() override {
    TemporaryDirectoryTest::SetUp();
    ASSERT_FALSE(HasFatalFailure());
    std::filesystem::create_directory(dir_ + "/d");
    for (int i = 0; i < 300; ++i) AddFile("entry-with-a-longer-name-" + std::to_string(i));
    parent_ = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(parent_, 0);
  }
  void TearDown() override {
    close(parent_);
    TemporaryDirectoryTest::TearDown();
  }

  void AddFile(const std::string& name) { std::ofstream(dir_ + "/d/" + name) << "x"; }

  // The names the enumeration gives from where it is, count at a time, parking the directory
  // and opening it again after the first batch when park is set.
  std::vector<std::string> Enumerate(BDirectory& directory, int count, bool park) {
    std::vector<std::string> names;
    alignas(8) char buffer[4096];
    for (bool first = true;; first = false) {
      int got =
          directory.GetNextDirents(reinterpret_cast<zelnor::dirent*>(buffer), sizeof buffer, count);
      EXPECT_GE(got, 0);
      if (got <= 0) return names;
      for (const char* at = buffer; got-- > 0;) {
        const auto* entry = reinterpret_cast<const zelnor::dirent*>(at);
        names.emplace_back(entry->d_name);
        at += entry->d_reclen;
      }
      if (first && park) {
        EXPECT_TRUE(directory.Park());
        EXPECT_EQ(directory.Reopen(parent_), 0);
      }
    }
  }

  std::vector<char> ReadWhole() {
    BDirectory directory(parent_, "d", Follow::kNever);
    std::vector<char> buffer(1024);  // smaller than the listing: it takes several reads
    std::vector<char> records;
    EXPECT_EQ(directory.ReadListing(buffer.data(), buffer.size(), 1 << 20, &records), 0);
    return records;
  }

  // The listing read whole, and what a fresh open enumerates; then the directory gains an entry
  // the listing does not hold.
  void ListThenAdd(std::vector<char>* records, std::vector<std::string>* expected) {
    *records = ReadWhole();
    BDirectory fresh(parent_, "d", Follow::kNever);
    *expected = Enumerate(fresh, INT_MAX, false);
    ASSERT_EQ(expected->size(), 302u);  // with "." and ".."
    AddFile("added-after-the-listing");
  }

  int parent_ = -1;
};

// How the adopted listing is read: straight through, or parked after the first entries.
struct ParkCase {
  const char* what;
  bool park;
};

void PrintTo(const ParkCase& c, std::ostream* out) { *out << c.what; }

class AdoptedListingTest : public BDirectoryTest, public ::testing::WithParamInterface<ParkCase> {};

TEST_P(AdoptedListingTest, AnAdoptedListingIsAllTheEnumerationGives) {
  std::vector<char> records;
  std::vector<std::string> expected;
  ListThenAdd(&records, &expected);
  ASSERT_FALSE(HasFatalFailure());
  BDirectory adopted(parent_, "d", Follow::kNever);
  ASSERT_EQ(adopted.InitCheck(), 0);
  adopted.AdoptListing(records);
  EXPECT_EQ(Enumerate(adopted, 7, GetParam().park), expected);
  EXPECT_EQ(adopted.Rewind(), 0);  // after the end: the directory itself, as it is now
  std::vector<std::string> now = Enumerate(adopted, INT_MAX, false);
  EXPECT_EQ(std::set<std::string>(now.begin(), now.end()).count("added-after-the-listing"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Reads, AdoptedListingTest,
                         ::testing::Values(ParkCase{"read straight through", false},
                                           ParkCase{"parked after the first entries", true}),
                         [](const ::testing::TestParamInfo<ParkCase>& info) {
                           return test::rowName(info.param.what);
                         });

TEST_F(BDirectoryTest, ARewindBeforeTheEndStartsTheAdoptedEntriesAgain) {
  std::vector<char> records;
  std::vector<std::string> expected;
  ListThenAdd(&records, &expected);
  ASSERT_FALSE(HasFatalFailure());
  BDirectory rewound(parent_, "d", Follow::kNever);
  rewound.AdoptListing(records);
  alignas(8) char buffer[4096];
  EXPECT_EQ(rewound.GetNextDirents(reinterpret_cast<zelnor::dirent*>(buffer), sizeof buffer, 5), 5);
  EXPECT_EQ(rewound.Rewind(), 0);
  EXPECT_EQ(Enumerate(rewound, INT_MAX, false), expected);
}

TEST_F(BDirectoryTest, AListingLargerThanAllowedIsRefused) {
  BDirectory directory(parent_, "d", Follow::kNever);
  std::vector<char> buffer(4096);
  std::vector<char> records;
  EXPECT_EQ(directory.ReadListing(buffer.data(), buffer.size(), 2048, &records), -E2BIG);
}

}  // namespace
}  // namespace zelnor
