// The step of a file system's times as its type in the mount table tells, on a fake table: each
// row is one mount, found among others by its device number.
#include "storage/TimeStep.h"

#include <stdlib.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <ostream>
#include <string>

namespace zelnor {
namespace {

struct StepCase {
  const char* name;
  const char* type;  // the type field of the mount table, with a FUSE subtype if any
  long step;
};

void PrintTo(const StepCase& c, std::ostream* out) { *out << c.name; }

class TimeStepTest : public ::testing::TestWithParam<StepCase> {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zelnor-mountinfo-XXXXXX";
    int fd = mkstemp(pattern);
    ASSERT_GE(fd, 0);
    close(fd);
    path_ = pattern;
  }
  void TearDown() override { unlink(path_.c_str()); }

  // A table of three mounts, the one asked about in the middle, with optional fields before
  // its separator as the kernel writes them.
  void WriteTable(const char* type) {
    std::ofstream table(path_);
    table << "21 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
          << "52 21 7:3 / /media/stick rw,nosuid,nodev shared:30 master:2 - " << type
          << " /dev/loop3 rw,user_id=0,group_id=0\n"
          << "60 21 0:44 / /tmp rw - tmpfs tmpfs rw\n";
  }

  std::string path_;
};

TEST_P(TimeStepTest, TellsTheStepOfTheMountsType) {
  WriteTable(GetParam().type);
  EXPECT_EQ(timeStepOfType(path_, makedev(7, 3)), GetParam().step);
  EXPECT_EQ(timeStepOfType(path_, makedev(8, 1)), kNanosecond);
}

INSTANTIATE_TEST_SUITE_P(
    Types, TimeStepTest,
    ::testing::Values(StepCase{"KernelFat", "vfat", 2 * kSecond},
                      StepCase{"FuseFat", "fuse.fusefat", 2 * kSecond},
                      StepCase{"KernelExfat", "exfat", 10000000},
                      StepCase{"KernelNtfs", "ntfs3", 100},
                      StepCase{"FuseNtfs", "fuseblk.ntfs-3g", 100},
                      StepCase{"FuseWithoutSubtype", "fuseblk", kNanosecond},
                      StepCase{"Ext4", "ext4", kNanosecond}),
    [](const ::testing::TestParamInfo<StepCase>& info) { return info.param.name; });

TEST(TimeStepTableTest, KnowsNothingOfADeviceItDoesNotListOrATableItCannotRead) {
  EXPECT_EQ(timeStepOfType("/nonexistent/mountinfo", makedev(7, 3)), kNanosecond);
}

// A time as a file system keeps it: itself, cut to the step the node's own times show, or cut to
// the coarser step its type keeps; never a time of a finer fraction than that step, nor one
// rounded up.
struct KeptCase {
  const char* name;
  struct timespec kept;
  long shown;
  long typeStep;
  bool same;
};

void PrintTo(const KeptCase& c, std::ostream* out) { *out << c.name; }

class KeptTimeTest : public ::testing::TestWithParam<KeptCase> {};

TEST_P(KeptTimeTest, JudgesTheKeptTimeAsItsFileSystemKeepsIt) {
  const struct timespec source = {1700000001, 123456789};
  const KeptCase& c = GetParam();
  EXPECT_EQ(keptAs(source, c.kept, c.shown, c.typeStep), c.same);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, KeptTimeTest,
    ::testing::Values(
        KeptCase{"Exact", {1700000001, 123456789}, 100, kNanosecond, true},
        KeptCase{"HundredNanoseconds", {1700000001, 123456700}, 100, kNanosecond, true},
        KeptCase{"WholeSecondShown", {1700000001, 0}, kSecond, kNanosecond, true},
        KeptCase{"TwoSecondsOfFat", {1700000000, 0}, kSecond, 2 * kSecond, true},
        KeptCase{"TwoSecondsUnknownType", {1700000000, 0}, kSecond, kNanosecond, false},
        KeptCase{"TenMillisecondsOfExfat", {1700000001, 120000000}, 100, 10000000, true},
        KeptCase{"FinerThanTheTypeStep", {1700000001, 120000001}, kNanosecond, 10000000, false},
        KeptCase{"RoundedUp", {1700000001, 123456800}, 100, kNanosecond, false},
        KeptCase{"AnotherSecond", {1700000002, 0}, kSecond, 2 * kSecond, false}),
    [](const ::testing::TestParamInfo<KeptCase>& info) { return info.param.name; });

}  // namespace
}  // namespace zelnor
