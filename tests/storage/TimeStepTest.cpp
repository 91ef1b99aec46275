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

}  // namespace
}  // namespace zelnor
