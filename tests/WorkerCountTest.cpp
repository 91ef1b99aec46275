// How many workers a copy gets, and how many transfer buffers they share: the CPUs where the
// processors are the limit, more where the file system waits on a server, none onto rotating
// disks or with one CPU, and never more than the descriptor limit allows.
#include "WorkerCount.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "storage/ServerWait.h"

namespace zelnor {
namespace {

struct PlanCase {
  const char* name;
  int cpus, most;
  bool rotates, waits;
  int workers, buffers;
};

constexpr int kWaiting = kWaitingWorkers;
// A machine with more CPUs than the waiting count gets its CPUs there too only when the count
// allows them; the cases hold for any count the build sets.
const PlanCase kPlans[] = {
    {"OneCpu", 1, 200, false, false, 0, 0},
    {"FifteenCpus", 15, 200, false, false, 15, 15},
    {"ManyCpusCapped", 256, 400, false, false, kMostCpuWorkers, kMostCpuWorkers},
    {"DescriptorsBoundCpus", 15, 5, false, false, 5, 5},
    {"DescriptorsLeaveOne", 15, 1, false, false, 0, 0},
    {"RotatingDisk", 15, 200, true, false, 0, 0},
    {"RotatingDiskUnderAServer", 15, 200, true, true, 0, 0},
    {"ServerOnFifteenCpus", 15, 200, false, true, kWaiting < 2 ? 0 : kWaiting,
     kWaiting < 2 ? 0 : std::min(15, kWaiting)},
    {"ServerOnOneCpu", 1, 200, false, true, kWaiting < 2 ? 0 : kWaiting, kWaiting < 2 ? 0 : 1},
    {"ServerBoundByDescriptors", 15, 20, false, true,
     std::min(20, kWaiting) < 2 ? 0 : std::min(20, kWaiting),
     std::min(20, kWaiting) < 2 ? 0 : std::min(15, std::min(20, kWaiting))},
};

class WorkerPlanTest : public ::testing::TestWithParam<PlanCase> {};

TEST_P(WorkerPlanTest, WorkersAndBuffersFollowWhatLimitsTheCopy) {
  const PlanCase& c = GetParam();
  WorkerPlan plan = planWorkers(c.cpus, c.most, c.rotates, c.waits);
  EXPECT_EQ(plan.workers, c.workers);
  EXPECT_EQ(plan.buffers, c.buffers);
  EXPECT_LE(plan.buffers, std::min(c.cpus, kMostCpuWorkers));
}

INSTANTIATE_TEST_SUITE_P(Machines, WorkerPlanTest, ::testing::ValuesIn(kPlans),
                         [](const ::testing::TestParamInfo<PlanCase>& info) {
                           return info.param.name;
                         });

struct KindCase {
  const char* name;
  unsigned long type;
  bool waits;
};

const KindCase kKinds[] = {
    {"Fuse", 0x65735546, true},   {"Nfs", 0x6969, true},          {"Smb2", 0xFE534D42, true},
    {"Cifs", 0xFF534D42, true},   {"NineP", 0x01021997, true},    {"Ceph", 0x00c36400, true},
    {"Ext4", 0xEF53, false},      {"Xfs", 0x58465342, false},     {"Btrfs", 0x9123683E, false},
    {"Tmpfs", 0x01021994, false}, {"Overlay", 0x794c7630, false},
};

class ServerWaitTest : public ::testing::TestWithParam<KindCase> {};

TEST_P(ServerWaitTest, OnlyFileSystemsServedByRequestsWait) {
  EXPECT_EQ(waitsForServer(GetParam().type), GetParam().waits);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ServerWaitTest, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<KindCase>& info) {
                           return info.param.name;
                         });

TEST(ServerWaitPathTest, LocalAndMissingPathsDoNotWait) {
  EXPECT_FALSE(waitsForServer("/proc"));
  EXPECT_FALSE(waitsForServer("/nonexistent/zelnor"));
}

}  // namespace
}  // namespace zelnor
